// ASCII FBX (6.x and 7.x): records, templates, connections and the scene
// they build, on hand-written files.
#include <gtest/gtest.h>

#include <cmath>

#include "fbx_test_util.h"
#include "rovuvirod/platform/fbx/bake.h"

namespace rovuvirod::platform::fbx {
namespace {

using testing::ascii_fbx;
using testing::bytes_of;
using testing::converter_options;
using testing::model;
using testing::node_named;
using testing::quad_geometry;
using testing::read_data_file;

// A failed load is recorded with its error text and yields a default Scene, so the caller carries
// on; tests guard later lookups with ASSERT before they dereference.
Scene load_text(std::string_view text, LoadOptions o = converter_options(FileFormat::fbx)) {
  auto r = load_memory(bytes_of(text), o);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : Scene{};
}

Scene load_file(const std::string& name) {
  auto bytes = read_data_file(name);
  // Reports a missing or empty data file by name, which would otherwise show up just as a load
  // error.
  EXPECT_FALSE(bytes.empty()) << name;
  auto r = load_memory(bytes, converter_options(FileFormat::fbx));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? std::move(*r) : Scene{};
}

TEST(AsciiFbx, LodGroupAndVisibility) {
  Scene s = load_file("hand/lod_visibility.fbx");
  const Node* lods = node_named(s, "Lods");
  ASSERT_NE(lods, nullptr);
  EXPECT_EQ(lods->attrib_type, AttribType::lod_group);
  EXPECT_EQ(lods->children.size(), 3u);
  EXPECT_NEAR(lods->local_transform.translation.x, 0.05, 1e-12);  // 5 cm
  for (const char* n : {"Lod0", "Lod1", "Lod2"}) {
    const Node* level = node_named(s, n);
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->parent, lods->typed_id);
    // All three levels point at mesh 0, so the geometry is shared rather than copied per level.
    EXPECT_EQ(level->mesh, 0u);
  }
  EXPECT_FALSE(node_named(s, "Hidden")->visible);
  EXPECT_TRUE(node_named(s, "Shown")->visible);
  EXPECT_FALSE(node_named(s, "Inherits")->visible);  // "Show" 0
  const Prop* inherit = find_prop(node_named(s, "Shown")->props, "Visibility Inheritance");
  ASSERT_NE(inherit, nullptr);
  // The flag is stored as 0 on a node that is still visible, so it does not hide the node by
  // itself. The null result on the next node shows that absence can be told apart from a stored 0.
  EXPECT_EQ(inherit->value_int, 0);
  EXPECT_EQ(find_prop(node_named(s, "Inherits")->props, "Visibility Inheritance"), nullptr);
  // One mesh, five instances.
  ASSERT_EQ(s.meshes.size(), 1u);
  EXPECT_EQ(s.meshes[0].instances.size(), 5u);
}

TEST(AsciiFbx, TwoSkinDeformers) {
  Scene s = load_file("hand/two_skins.fbx");
  ASSERT_EQ(s.meshes.size(), 1u);
  const Mesh& m = s.meshes[0];
  // Both skins must stay on the mesh, in order, rather than being merged or the second one
  // dropped.
  ASSERT_EQ(m.skin_deformers.size(), 2u);
  const SkinDeformer& first = s.skin_deformers[m.skin_deformers[0]];
  const SkinDeformer& second = s.skin_deformers[m.skin_deformers[1]];
  EXPECT_EQ(first.name, "First");
  ASSERT_EQ(first.clusters.size(), 2u);
  // Two index steps: the deformer lists positions in s.skin_clusters, and each cluster gives a
  // position in s.nodes.
  EXPECT_EQ(s.nodes[s.skin_clusters[first.clusters[0]].bone_node].name, "A");
  EXPECT_EQ(s.nodes[s.skin_clusters[first.clusters[1]].bone_node].name, "B");
  ASSERT_EQ(first.vertices.size(), 3u);
  // Vertex 2: A 0.25, B 0.75, in cluster order.
  const SkinVertex& v2 = first.vertices[2];
  // A vertex owns the run of num_weights entries in the weights list that starts at weight_begin.
  ASSERT_EQ(v2.num_weights, 2u);
  EXPECT_EQ(first.weights[v2.weight_begin].cluster_index, 0u);
  EXPECT_DOUBLE_EQ(first.weights[v2.weight_begin].weight, 0.25);
  EXPECT_EQ(first.weights[v2.weight_begin + 1].cluster_index, 1u);
  EXPECT_DOUBLE_EQ(first.weights[v2.weight_begin + 1].weight, 0.75);
  EXPECT_EQ(first.vertices[0].num_weights, 1u);
  // B's bind: bone at y = 2 cm, so the geometry sits 0.02 m below it.
  const Matrix& g = s.skin_clusters[first.clusters[1]].geometry_to_bone;
  EXPECT_NEAR(g.cols[3].y, -0.02, 1e-12);
  ASSERT_EQ(second.clusters.size(), 1u);
  EXPECT_EQ(s.nodes[s.skin_clusters[second.clusters[0]].bone_node].name, "C");
  EXPECT_EQ(second.vertices[1].num_weights, 1u);
}

TEST(AsciiFbx, TextureUvTransformWrapAndEmbeddedContent) {
  Scene s = load_file("hand/uv_transform.fbx");
  ASSERT_EQ(s.textures.size(), 1u);
  const Texture& t = s.textures[0];
  EXPECT_EQ(t.relative_filename, "maps\\Paint.PNG");
  EXPECT_EQ(t.absolute_filename, "C:\\art\\maps\\Paint.PNG");
  // When both paths are present, the relative one is chosen as filename.
  EXPECT_EQ(t.filename, t.relative_filename);
  // The embedded bytes are compared as a string built from iterators, so no terminator is needed
  // in content.
  EXPECT_EQ(std::string(t.content.begin(), t.content.end()), "IMAGE");
  EXPECT_TRUE(t.has_uv_transform);
  EXPECT_EQ(t.uv_transform.translation, (Vec3{0.5, 0.25, 0}));
  EXPECT_EQ(t.uv_transform.scale, (Vec3{2, 2, 1}));
  // A 90 degree turn about z has quaternion z = sin(45 degrees) = sqrt(0.5).
  EXPECT_NEAR(t.uv_transform.rotation.z, std::sqrt(0.5), 1e-12);
  EXPECT_EQ(t.wrap_u, WrapMode::repeat);
  EXPECT_EQ(t.wrap_v, WrapMode::clamp);
  ASSERT_EQ(s.materials.size(), 1u);
  const Material& m = s.materials[0];
  EXPECT_EQ(m.shader_type, ShaderType::fbx_phong);
  EXPECT_EQ(m.pbr.base_color.texture, 0u);
  EXPECT_TRUE(m.pbr.base_color.texture_enabled);
  EXPECT_EQ(m.pbr.base_color.value_vec4, (Vec4{0.2, 0.4, 0.6, 1}));
  EXPECT_NEAR(m.pbr.roughness.value_real(), std::sqrt(2.0 / 20.0), 1e-12);
  const Mesh& mesh = s.meshes[0];
  ASSERT_EQ(mesh.uv_sets.size(), 1u);
  EXPECT_EQ(mesh.uv_sets[0].name, "map1");
  // Goes through the index of corner 2, so it checks the mapping as well as the stored value.
  EXPECT_EQ(mesh.vertex_uv.values[mesh.vertex_uv.indices[2]], (Vec2{1, 1}));
}

TEST(AsciiFbx, Version6RecordsAndNamedConnections) {
  // Version 6 layout: objects have no numeric ids and connect by their "Model::" names, and the
  // geometry sits inside the Model record. A negative polygon index closes a face and holds the
  // bitwise complement of the vertex, so -4 is 3 and -2 is 1. That gives a quad 0,1,2,3 and a
  // triangle 4,5,1. The vertex list deliberately runs on to a second line.
  std::string_view text = R"(; FBX 6.1.0 project file
FBXHeaderExtension:  {
	FBXVersion: 6100
}
Objects:  {
	Model: "Model::Box", "Mesh" {
		Version: 232
		Properties60:  {
			Property: "Lcl Translation", "Lcl Translation", "A",0,10,0
			Property: "Lcl Scaling", "Lcl Scaling", "A",1,1,1
		}
		Vertices: 0,0,0,1,0,0,1,1,0,0,1,0,
		0,0,1,1,0,1
		PolygonVertexIndex: 0,1,2,-4,4,5,-2
		LayerElementNormal: 0 {
			MappingInformationType: "ByVertice"
			ReferenceInformationType: "Direct"
			Normals: 0,0,1,0,0,1,0,0,1,0,0,1,0,0,1,0,0,1
		}
	}
	Model: "Model::Child", "Null" {
		Properties60:  {
			Property: "Lcl Translation", "Lcl Translation", "A",5,0,0
		}
	}
	GlobalSettings:  {
		Properties60:  {
			Property: "UpAxis", "int", "",1
			Property: "UnitScaleFactor", "double", "",1
		}
	}
}
Connections:  {
	Connect: "OO", "Model::Box", "Model::Scene"
	Connect: "OO", "Model::Child", "Model::Box"
}
)";
  Scene s = load_text(text);
  EXPECT_EQ(s.metadata.version, 6100u);
  const Node* box = node_named(s, "Box");
  const Node* child = node_named(s, "Child");
  ASSERT_TRUE(box && child);
  EXPECT_EQ(child->parent, box->typed_id);
  EXPECT_EQ(box->attrib_type, AttribType::mesh);
  EXPECT_EQ(child->attrib_type, AttribType::empty);
  // Box is 10 cm up and Child is 5 cm along x within it, so the world position in metres is 0.05,
  // 0.10.
  EXPECT_NEAR(child->node_to_world.cols[3].x, 0.05, 1e-12);
  EXPECT_NEAR(child->node_to_world.cols[3].y, 0.10, 1e-12);
  const Mesh& m = s.meshes[box->mesh];
  // Six vertices need all 18 numbers, so this fails if reading stops at the line break.
  EXPECT_EQ(m.vertices.size(), 6u);
  ASSERT_EQ(m.faces.size(), 2u);
  EXPECT_EQ(m.faces[1].num_indices, 3u);
  EXPECT_TRUE(m.vertex_normal.exists);
  // Six normals are supplied, one per vertex, so none may be computed in their place.
  EXPECT_FALSE(m.generated_normals);
}

TEST(AsciiFbx, Version6Takes) {
  // Key times are in FBX ticks, 46186158000 to the second, which puts the three X keys at 0, 0.5
  // and 1 s. The letter after each value is its interpolation: L linear, C constant, U user
  // tangents. Y has a default and no keys.
  std::string_view text = R"(; FBX 6.1.0 project file
FBXHeaderExtension:  {
	FBXVersion: 6100
}
Objects:  {
	Model: "Model::Mover", "Null" {
	}
}
Connections:  {
	Connect: "OO", "Model::Mover", "Model::Scene"
}
Takes:  {
	Current: "Second"
	Take: "First" {
		LocalTime: 0,46186158000
		Model: "Model::Mover" {
			Channel: "Transform" {
				Channel: "T" {
					Channel: "X" {
						Default: 0
						KeyVer: 4005
						KeyCount: 3
						Key: 
							0,0,L,
							23093079000,10,C,n,
							46186158000,40,U,s,0,0,n
					}
					Channel: "Y" {
						Default: 7
					}
				}
			}
		}
	}
	Take: "Second" {
		LocalTime: 0,46186158000
	}
}
)";
  Scene s = load_text(text);
  ASSERT_EQ(s.anim_stacks.size(), 2u);
  EXPECT_EQ(s.anim_stacks[0].name, "First");
  // "Current" names the second take, so the default is index 1 even though First comes earlier in
  // the file.
  EXPECT_EQ(s.default_anim_stack, 1u);
  EXPECT_DOUBLE_EQ(s.anim_stacks[0].time_end, 1.0);
  BakeOptions o;
  // Four samples per second puts the baked times a quarter second apart.
  o.resample_rate = 4;
  auto b = bake_anim(s, 0, o);
  ASSERT_TRUE(b.has_value()) << b.error().text();
  ASSERT_EQ(b->nodes.size(), 1u);
  const auto& k = b->nodes[0].translation_keys;
  // 0, .25, .5 - step, .5, .75, 1: linear to 10 cm, then held until 1 s.
  ASSERT_EQ(k.size(), 6u);
  // At 0.25 s the linear segment is halfway from 0 to 10 cm, which is 0.05 m.
  EXPECT_NEAR(k[1].value.x, 0.05, 1e-9);
  EXPECT_NEAR(k[3].value.x, 0.10, 1e-9);
  // The constant key holds 10 cm through 0.75 s, and the value jumps to 40 cm at the last key.
  EXPECT_NEAR(k[4].value.x, 0.10, 1e-9);
  EXPECT_NEAR(k[5].value.x, 0.40, 1e-9);
  // An axis without keys must take its channel default, 7 cm, and not fall to zero once another
  // axis is animated.
  EXPECT_NEAR(k[0].value.y, 0.07, 1e-9);
  EXPECT_TRUE(b->elements.empty());
}

TEST(AsciiFbx, TemplatesFillWhatObjectsLeaveOut) {
  std::string objects = R"(  Model: 1, "Model::Plain", "Null" {
  }
)";
  // The template gives Model objects a translation and a custom integer, while the object itself
  // states no properties. Whatever the node shows must therefore come from Definitions.
  std::string text = R"(; FBX 7.4.0 project file
Definitions:  {
	ObjectType: "Model" {
		PropertyTemplate: "FbxNode" {
			Properties70:  {
				P: "Lcl Translation", "Lcl Translation", "", "A",0,3,0
				P: "Custom", "int", "Integer", "",7
			}
		}
	}
}
)" + ascii_fbx(objects, "C: \"OO\",1,0\n");
  Scene s = load_text(text);
  const Node* n = node_named(s, "Plain");
  ASSERT_NE(n, nullptr);
  EXPECT_NEAR(n->local_transform.translation.y, 0.03, 1e-12);
  ASSERT_NE(find_prop(n->props, "Custom"), nullptr);
  EXPECT_EQ(find_prop(n->props, "Custom")->value_int, 7);
  // The values are found through the defaults chain, not copied: the node's own list stays empty
  // although both lookups succeed.
  EXPECT_TRUE(n->props.props.empty());
}

TEST(AsciiFbx, ConnectionCycleIsCut) {
  std::string objects = model(1, "A", "Null") + model(2, "B", "Null");
  // In an "OO" connection the child comes first, so these two lines make A a child of B and B a
  // child of A.
  Scene s = load_text(ascii_fbx(objects, "C: \"OO\",1,2\nC: \"OO\",2,1\n"));
  const Node* a = node_named(s, "A");
  const Node* b = node_named(s, "B");
  ASSERT_TRUE(a && b);
  // One of the two hangs from the root, the other from it.
  bool a_top = a->parent == s.root_node;
  // Which link gets cut is left open; the check accepts either node on top as long as the other
  // hangs from it.
  EXPECT_EQ(a_top ? b->parent : a->parent, a_top ? a->typed_id : b->typed_id);
  for (const Node& n : s.nodes) {
    if (!n.is_root) {
      // Parents come before their children in s.nodes, even after a cycle is cut, so one forward
      // pass can compute world transforms.
      EXPECT_LT(n.parent, n.typed_id);
    }
  }
}

TEST(AsciiFbx, RepeatedConnectionsCountOnce) {
  // Three links are written twice: model to root, material to model and skin to geometry. Each
  // must leave a single entry in its list, or children, materials and deformers would be handled
  // twice.
  std::string objects = model(1, "M", "Mesh") + quad_geometry(2, "Q") +
                        "  Material: 3, \"Material::Red\", \"\" {\n  }\n"
                        "  Deformer: 4, \"Deformer::Skin\", \"Skin\" {\n  }\n";
  Scene s = load_text(ascii_fbx(objects,
                                "C: \"OO\",1,0\nC: \"OO\",1,0\nC: \"OO\",2,1\nC: \"OO\",3,1\nC: \"OO\",3,1\n"
                                "C: \"OO\",4,2\nC: \"OO\",4,2\n"));
  const Node* m = node_named(s, "M");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(s.nodes[s.root_node].children.size(), 1u);
  EXPECT_EQ(m->materials.size(), 1u);
  EXPECT_EQ(s.meshes[m->mesh].skin_deformers.size(), 1u);
}

TEST(AsciiFbx, NodeDepthLimit) {
  std::string objects, conns;
  // Builds one chain, N1 under the root (id 0) and each later node under the one before it, 600
  // levels deep.
  for (int i = 1; i <= 600; ++i) {
    objects += model(i, "N" + std::to_string(i), "Null");
    conns += "C: \"OO\"," + std::to_string(i) + "," + std::to_string(i - 1) + "\n";
  }
  std::string text = ascii_fbx(objects, conns);
  auto r = load_memory(bytes_of(text), converter_options(FileFormat::fbx));
  ASSERT_FALSE(r.has_value());
  // The options used here must stop below 600 levels and name the depth as the reason.
  EXPECT_EQ(r.error().type, ErrorType::node_depth_limit);
  LoadOptions deep = converter_options(FileFormat::fbx);
  // The same text loads once the limit is raised, so the failure came from the limit and not from
  // the file.
  deep.node_depth_limit = 1000;
  EXPECT_TRUE(load_memory(bytes_of(text), deep).has_value());
}

TEST(AsciiFbx, NonFiniteTransformsReadAsNeutral) {
  std::string objects = model(1, "Bad", "Null",
                              "P: \"Lcl Translation\", \"Lcl Translation\", \"\", \"A\",nan,1,inf\n"
                              "P: \"Lcl Rotation\", \"Lcl Rotation\", \"\", \"A\",nan,0,0\n"
                              "P: \"Lcl Scaling\", \"Lcl Scaling\", \"\", \"A\",-inf,2,1\n");
  Scene s = load_text(ascii_fbx(objects, "C: \"OO\",1,0\n"));
  const Node* n = node_named(s, "Bad");
  ASSERT_NE(n, nullptr);
  // Replacement is per component: nan and inf become 0, while the valid 1 cm in y survives as 0.01
  // m. For scale the neutral value is 1, so -inf, 2, 1 reads as 1, 2, 1.
  EXPECT_EQ(n->local_transform.translation, (Vec3{0, 0.01, 0}));
  EXPECT_EQ(n->local_transform.rotation, Quat{});
  EXPECT_EQ(n->local_transform.scale, (Vec3{1, 2, 1}));
}

TEST(AsciiFbx, ArraysHoldWhatIsWrittenNotWhatIsClaimed) {
  // "*1000000000" claims a billion entries; only the written ones exist.
  std::string objects =
      model(1, "Q", "Mesh") +
      "  Geometry: 2, \"Geometry::Q\", \"Mesh\" {\n    Vertices: *1000000000 { a: 0,0,0,1,0,0,1,1,0 }\n"
      "    PolygonVertexIndex: *1000000000 { a: 0,1,-3 }\n  }\n";
  Scene s = load_text(ascii_fbx(objects, "C: \"OO\",1,0\nC: \"OO\",2,1\n"));
  ASSERT_EQ(s.meshes.size(), 1u);
  // Nine written numbers make three vertices, and 0,1,-3 closes one triangle 0,1,2.
  EXPECT_EQ(s.meshes[0].vertices.size(), 3u);
  EXPECT_EQ(s.meshes[0].num_triangles, 1u);
}

TEST(AsciiFbx, MalformedTextFailsWithLine) {
  // The table separates input with no records from text of another format, then covers an unclosed
  // block, a stray brace, an unterminated string and a version that is too old.
  struct Case {
    std::string_view text;
    ErrorType type;
  } cases[] = {
      {"", ErrorType::empty_file},
      {"  ; only a comment\n", ErrorType::empty_file},
      {"# OBJ comment\nv 1 2 3\n", ErrorType::unrecognized_file_format},
      {"Objects:  {\n  Model: 1, \"Model::A\" {\n", ErrorType::malformed},
      {"Objects: }\n", ErrorType::malformed},
      {"Objects:  {\n  Name: \"unterminated\n}\n", ErrorType::malformed},
      {"FBXHeaderExtension:  {\n FBXVersion: 5800\n}\n", ErrorType::unsupported_version},
  };
  for (const Case& c : cases) {
    auto r = load_memory(bytes_of(c.text), converter_options(FileFormat::fbx));
    ASSERT_FALSE(r.has_value()) << c.text;
    // The type is compared too, because a load that fails for the wrong reason would still satisfy
    // the assertion above.
    EXPECT_EQ(r.error().type, c.type) << c.text << ": " << r.error().text();
  }
  auto r = load_memory(bytes_of("Objects: }\n"), converter_options(FileFormat::fbx));
  // The message must tell the user where the text went wrong, here on the first line.
  EXPECT_NE(r.error().text().find("line 1"), std::string_view::npos) << r.error().text();
}

TEST(AsciiFbx, BlendChannelInBetweens) {
  // FullWeights pair up with the connected shapes in order: Smile has Full at 100 and Mid at 50,
  // Half has A at 50 and B at 80. Smile lists its weights in descending order, and Full lists its
  // vertices as 2, 0, so both need sorting.
  std::string objects =
      model(1, "M", "Mesh") + quad_geometry(2, "M") + R"(  Deformer: 3, "Deformer::Blend", "BlendShape" {
  }
  Deformer: 4, "SubDeformer::Smile", "BlendShapeChannel" {
    DeformPercent: 30
    FullWeights: *2 { a: 100,50 }
    Properties70:  {
      P: "DeformPercent", "Number", "", "A",30
    }
  }
  Deformer: 5, "SubDeformer::Half", "BlendShapeChannel" {
    FullWeights: *2 { a: 50,80 }
  }
  Geometry: 6, "Geometry::Full", "Shape" {
    Indexes: *2 { a: 2,0 }
    Vertices: *6 { a: 0,0,2,0,0,1 }
  }
  Geometry: 7, "Geometry::Mid", "Shape" {
    Indexes: *1 { a: 1 }
    Vertices: *3 { a: 0,0,1 }
  }
  Geometry: 8, "Geometry::A", "Shape" {
    Indexes: *1 { a: 1 }
    Vertices: *3 { a: 1,0,0 }
  }
  Geometry: 9, "Geometry::B", "Shape" {
    Indexes: *1 { a: 1 }
    Vertices: *3 { a: 2,0,0 }
  }
)";
  std::string conns =
      "C: \"OO\",1,0\nC: \"OO\",2,1\nC: \"OO\",3,2\nC: \"OO\",4,3\nC: \"OO\",5,3\n"
      "C: \"OO\",6,4\nC: \"OO\",7,4\nC: \"OO\",8,5\nC: \"OO\",9,5\n";
  Scene s = load_text(ascii_fbx(objects, conns));
  ASSERT_EQ(s.blend_channels.size(), 2u);
  const BlendChannel& smile = s.blend_channels[0];
  // DeformPercent is a percentage and the stored weight a fraction, so 30 becomes 0.3.
  EXPECT_DOUBLE_EQ(smile.weight, 0.3);
  ASSERT_EQ(smile.keyframes.size(), 2u);
  // Keyframes ascend by weight, so Mid at 0.5 moves ahead of Full although it was connected
  // second.
  EXPECT_DOUBLE_EQ(smile.keyframes[0].target_weight, 0.5);
  EXPECT_EQ(s.blend_shapes[smile.keyframes[0].shape].name, "Mid");
  // The target is the shape at full weight, 100 percent.
  ASSERT_NE(smile.target_shape, kNone);
  const BlendShape& full = s.blend_shapes[smile.target_shape];
  EXPECT_EQ(full.name, "Full");
  // Sorted by vertex; offsets converted from centimetres.
  ASSERT_EQ(full.offset_vertices.size(), 2u);
  EXPECT_EQ(full.offset_vertices[0], 0u);
  // Vertex 0 was written second with offset 0,0,1, so sorting has to move each offset along with
  // its vertex.
  EXPECT_NEAR(full.position_offsets[0].z, 0.01, 1e-12);
  // After sorting, vertex 2 is at position 1, while vertex 1 is not moved by this shape and has no
  // entry.
  EXPECT_EQ(get_blend_shape_offset_index(full, 2), 1u);
  EXPECT_EQ(get_blend_shape_offset_index(full, 1), kNone);
  EXPECT_EQ(s.blend_channels[1].target_shape, kNone);  // in-betweens only
  // Half ends at 80 percent, so its last keyframe stays at 0.8 and is not stretched to 1.
  EXPECT_DOUBLE_EQ(s.blend_channels[1].keyframes[1].target_weight, 0.8);
}

}  // namespace
}  // namespace rovuvirod::platform::fbx
