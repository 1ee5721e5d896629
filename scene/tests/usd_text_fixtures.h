// USD text layers shared by the import and whole-program tests.
#pragma once

#include <string>
#include <string_view>

namespace rovuvirod::scene::test {

// The prims of a layer holding one triangle bound to a preview material
// whose diffuse colour reads the texture at `texture` (an asset path as
// written, without its @ quotes).
inline std::string textured_triangle_prims(std::string_view texture) {
  return R"(def Mesh "Tri" (
    prepend apiSchemas = ["MaterialBindingAPI"]
)
{
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
    texCoord2f[] primvars:st = [(0, 0), (1, 0), (0, 1)] (interpolation = "vertex")
    rel material:binding = </Mat>
}
def Material "Mat"
{
    token outputs:surface.connect = </Mat/Surface.outputs:surface>
    def Shader "Surface"
    {
        uniform token info:id = "UsdPreviewSurface"
        color3f inputs:diffuseColor.connect = </Mat/Texture.outputs:rgb>
        token outputs:surface
    }
    def Shader "Texture"
    {
        uniform token info:id = "UsdUVTexture"
        asset inputs:file = @)" +
         std::string(texture) + R"(@
        float3 outputs:rgb
    }
}
)";
}

}  // namespace rovuvirod::scene::test
