#!/usr/bin/python3
"""Writes the compiled-in schema tables as C++.

The schema families are kept here in a compact form: each schema with its
kind, base and own properties (a derived schema may replace an inherited
entry). The generated tables hold each schema's complete property list,
inherited entries included, sorted by name without regard to case.

    usd_schemas/tools/schema_tables.py    # rewrites the two generated files
"""
import os
import subprocess
import sys

# kinds
AB, AT, CT, NA, SA, MA = range(6)

# Fallback values: (value type, payload). Token fallbacks of properties are
# plain tokens; everything else is made by a builder.
def T(text): return ('Token', text)
def F(x): return ('Float', x)
def D(x): return ('Double', x)
def I(x): return ('Int', x)
def B(x): return ('Bool', x)
def V2(a, b): return ('Vec2f', (a, b))
def V3(a, b, c): return ('Vec3f', (a, b, c))
def V3A(*items): return ('Vec3fVec', items)
EMPTY_INT = ('IntVec', ())
EMPTY_FLOAT = ('FloatVec', ())
EMPTY_INT64 = ('Int64Vec', ())
EMPTY_VEC4F = ('Vec4fVec', ())
EMPTY_VEC3F = ('Vec3fVec', ())
THIRD = 'third'  # the 32-bit float nearest to 1/3


def P(name, type_name, uniform=False, default=None, allowed=None, group=None, display=None):
    """A property; type_name None makes a relationship (always uniform)."""
    return dict(name=name, type=type_name, uniform=uniform or type_name is None, default=default,
                allowed=allowed, group=group, display=display)


def S(name, kind, base, props=(), **extra):
    return dict(name=name, kind=kind, base=base, props=list(props), **extra)


XYZ = ['X', 'Y', 'Z']
VIS3 = ['inherited', 'invisible', 'visible']
COMPUTE_EXTENT = [('implementsComputeExtent', B(True))]
CONNECTABLE = [('providesUsdShadeConnectableAPIBehavior', B(True))]

CSD = 'colorSpaceDefinition:__INSTANCE_NAME__:'
COL = 'collection:__INSTANCE_NAME__'

USD = ('usd', [
    S('SchemaBase', AB, None),
    S('Typed', AB, 'SchemaBase'),
    S('APISchemaBase', AB, 'SchemaBase'),
    S('ModelAPI', NA, 'APISchemaBase'),
    S('ColorSpaceAPI', SA, 'APISchemaBase', [P('colorSpace:name', 'token', uniform=True)]),
    S('ColorSpaceDefinitionAPI', MA, 'APISchemaBase', [
        P(CSD + 'blueChroma', 'float2', default=V2(0, 0)),
        P(CSD + 'gamma', 'float', default=F(1.0)),
        P(CSD + 'greenChroma', 'float2', default=V2(0, 1)),
        P(CSD + 'linearBias', 'float', default=F(0.0)),
        P(CSD + 'name', 'token', uniform=True, default=T('custom')),
        P(CSD + 'redChroma', 'float2', default=V2(1, 0)),
        P(CSD + 'whitePoint', 'float2', default=('Vec2f', (THIRD, THIRD))),
    ], prefix='colorSpaceDefinition'),
    S('CollectionAPI', MA, 'APISchemaBase', [
        P(COL, 'opaque', uniform=True),
        P(COL + ':excludes', None),
        P(COL + ':expansionRule', 'token', uniform=True, default=T('expandPrims'),
          allowed=['explicitOnly', 'expandPrims', 'expandPrimsAndProperties']),
        P(COL + ':includeRoot', 'bool', uniform=True),
        P(COL + ':includes', None),
        P(COL + ':membershipExpression', 'pathExpression', uniform=True),
        P(COL + ':mode', 'token', uniform=True, default=T('automatic'),
          allowed=['automatic', 'relationship', 'expression']),
    ], prefix='collection'),
    S('ClipsAPI', NA, 'APISchemaBase'),
], [], [])

UNIT_EXTENT = V3A((-1, -1, -1), (1, 1, 1))
HALF_EXTENT = V3A((-0.5, -0.5, -1), (0.5, 0.5, 1))
AXIS = P('axis', 'token', uniform=True, default=T('Z'), allowed=XYZ)

USD_GEOM = ('usdGeom', [
    S('Imageable', AT, 'Typed', [
        P('proxyPrim', None),
        P('purpose', 'token', uniform=True, default=T('default'), allowed=['default', 'render', 'proxy', 'guide']),
        P('visibility', 'token', default=T('inherited'), allowed=['inherited', 'invisible']),
    ]),
    S('VisibilityAPI', SA, 'APISchemaBase', [
        P('guideVisibility', 'token', uniform=True, default=T('invisible'), allowed=VIS3),
        P('proxyVisibility', 'token', uniform=True, default=T('inherited'), allowed=VIS3),
        P('renderVisibility', 'token', uniform=True, default=T('inherited'), allowed=VIS3),
    ], can_only_apply_to=['Imageable']),
    S('PrimvarsAPI', NA, 'APISchemaBase'),
    S('Xformable', AT, 'Imageable', [P('xformOpOrder', 'token[]', uniform=True)]),
    S('Scope', CT, 'Imageable'),
    S('Xform', CT, 'Xformable'),
    S('Boundable', AT, 'Xformable', [P('extent', 'float3[]')]),
    S('Gprim', AT, 'Boundable', [
        P('doubleSided', 'bool', uniform=True, default=B(False)),
        P('orientation', 'token', uniform=True, default=T('rightHanded'), allowed=['rightHanded', 'leftHanded']),
        P('primvars:displayColor', 'color3f[]'),
        P('primvars:displayOpacity', 'float[]'),
    ]),
    S('Cube', CT, 'Gprim', [P('size', 'double', default=D(2.0)), P('extent', 'float3[]', default=UNIT_EXTENT)],
      plug=COMPUTE_EXTENT),
    S('Sphere', CT, 'Gprim', [P('radius', 'double', default=D(1.0)), P('extent', 'float3[]', default=UNIT_EXTENT)],
      plug=COMPUTE_EXTENT),
    S('Cylinder', CT, 'Gprim', [AXIS, P('height', 'double', default=D(2.0)), P('radius', 'double', default=D(1.0)),
                                 P('extent', 'float3[]', default=UNIT_EXTENT)], plug=COMPUTE_EXTENT),
    S('Capsule', CT, 'Gprim', [AXIS, P('height', 'double', default=D(1.0)), P('radius', 'double', default=D(0.5)),
                                P('extent', 'float3[]', default=HALF_EXTENT)], plug=COMPUTE_EXTENT),
    S('Cone', CT, 'Gprim', [AXIS, P('height', 'double', default=D(2.0)), P('radius', 'double', default=D(1.0)),
                             P('extent', 'float3[]', default=UNIT_EXTENT)], plug=COMPUTE_EXTENT),
    S('Cylinder_1', CT, 'Gprim', [AXIS, P('height', 'double', default=D(2.0)),
                                   P('radiusBottom', 'double', default=D(1.0)),
                                   P('radiusTop', 'double', default=D(1.0)),
                                   P('extent', 'float3[]', default=UNIT_EXTENT)], plug=COMPUTE_EXTENT),
    S('Capsule_1', CT, 'Gprim', [AXIS, P('height', 'double', default=D(1.0)),
                                  P('radiusBottom', 'double', default=D(0.5)),
                                  P('radiusTop', 'double', default=D(0.5)),
                                  P('extent', 'float3[]', default=HALF_EXTENT)], plug=COMPUTE_EXTENT),
    S('Plane', CT, 'Gprim', [AXIS, P('length', 'double', default=D(2.0)), P('width', 'double', default=D(2.0)),
                              P('doubleSided', 'bool', uniform=True, default=B(True)),
                              P('extent', 'float3[]', default=V3A((-1, -1, 0), (1, 1, 0)))], plug=COMPUTE_EXTENT),
    S('PointBased', AT, 'Gprim', [
        P('accelerations', 'vector3f[]'), P('normals', 'normal3f[]'), P('points', 'point3f[]'),
        P('velocities', 'vector3f[]'),
    ], plug=COMPUTE_EXTENT),
    S('Mesh', CT, 'PointBased', [
        P('cornerIndices', 'int[]', default=EMPTY_INT),
        P('cornerSharpnesses', 'float[]', default=EMPTY_FLOAT),
        P('creaseIndices', 'int[]', default=EMPTY_INT),
        P('creaseLengths', 'int[]', default=EMPTY_INT),
        P('creaseSharpnesses', 'float[]', default=EMPTY_FLOAT),
        P('faceVaryingLinearInterpolation', 'token', default=T('cornersPlus1'),
          allowed=['none', 'cornersOnly', 'cornersPlus1', 'cornersPlus2', 'boundaries', 'all']),
        P('faceVertexCounts', 'int[]'),
        P('faceVertexIndices', 'int[]'),
        P('holeIndices', 'int[]', default=EMPTY_INT),
        P('interpolateBoundary', 'token', default=T('edgeAndCorner'), allowed=['none', 'edgeOnly', 'edgeAndCorner']),
        P('subdivisionScheme', 'token', uniform=True, default=T('catmullClark'),
          allowed=['catmullClark', 'loop', 'bilinear', 'none']),
        P('triangleSubdivisionRule', 'token', default=T('catmullClark'), allowed=['catmullClark', 'smooth']),
    ]),
    S('TetMesh', CT, 'PointBased', [P('surfaceFaceVertexIndices', 'int3[]'), P('tetVertexIndices', 'int4[]')]),
    S('GeomSubset', CT, 'Typed', [
        P('elementType', 'token', uniform=True, default=T('face'),
          allowed=['face', 'point', 'edge', 'segment', 'tetrahedron']),
        P('familyName', 'token', uniform=True, default=T('')),
        P('indices', 'int[]', default=EMPTY_INT),
    ]),
    S('NurbsPatch', CT, 'PointBased', [
        P('pointWeights', 'double[]'), P('trimCurve:counts', 'int[]'), P('trimCurve:knots', 'double[]'),
        P('trimCurve:orders', 'int[]'), P('trimCurve:points', 'double3[]'), P('trimCurve:ranges', 'double2[]'),
        P('trimCurve:vertexCounts', 'int[]'),
        P('uForm', 'token', uniform=True, default=T('open'), allowed=['open', 'closed', 'periodic']),
        P('uKnots', 'double[]'), P('uOrder', 'int'), P('uRange', 'double2'), P('uVertexCount', 'int'),
        P('vForm', 'token', uniform=True, default=T('open'), allowed=['open', 'closed', 'periodic']),
        P('vKnots', 'double[]'), P('vOrder', 'int'), P('vRange', 'double2'), P('vVertexCount', 'int'),
    ]),
    S('Curves', AT, 'PointBased', [P('curveVertexCounts', 'int[]'), P('widths', 'float[]')], plug=COMPUTE_EXTENT),
    S('BasisCurves', CT, 'Curves', [
        P('basis', 'token', uniform=True, default=T('bezier'), allowed=['bezier', 'bspline', 'catmullRom']),
        P('type', 'token', uniform=True, default=T('cubic'), allowed=['linear', 'cubic']),
        P('wrap', 'token', uniform=True, default=T('nonperiodic'), allowed=['nonperiodic', 'periodic', 'pinned']),
    ]),
    S('NurbsCurves', CT, 'Curves', [
        P('knots', 'double[]'), P('order', 'int[]', default=EMPTY_INT), P('pointWeights', 'double[]'),
        P('ranges', 'double2[]'),
    ]),
    S('Points', CT, 'PointBased', [P('ids', 'int64[]'), P('widths', 'float[]')], plug=COMPUTE_EXTENT),
    S('PointInstancer', CT, 'Boundable', [
        P('accelerations', 'vector3f[]'), P('angularVelocities', 'vector3f[]'), P('ids', 'int64[]'),
        P('invisibleIds', 'int64[]', default=EMPTY_INT64), P('orientations', 'quath[]'),
        P('orientationsf', 'quatf[]'), P('positions', 'point3f[]'), P('protoIndices', 'int[]'),
        P('prototypes', None), P('scales', 'float3[]'), P('velocities', 'vector3f[]'),
    ], plug=COMPUTE_EXTENT),
    S('Camera', CT, 'Xformable', [
        P('clippingPlanes', 'float4[]', default=EMPTY_VEC4F),
        P('clippingRange', 'float2', default=V2(1, 1000000)),
        P('exposure', 'float', default=F(0.0)),
        P('exposure:fStop', 'float', default=F(1.0)),
        P('exposure:iso', 'float', default=F(100.0)),
        P('exposure:responsivity', 'float', default=F(1.0)),
        P('exposure:time', 'float', default=F(1.0)),
        P('focalLength', 'float', default=F(50.0)),
        P('focusDistance', 'float', default=F(0.0)),
        P('fStop', 'float', default=F(0.0)),
        P('horizontalAperture', 'float', default=F(20.955)),
        P('horizontalApertureOffset', 'float', default=F(0.0)),
        P('projection', 'token', default=T('perspective'), allowed=['perspective', 'orthographic']),
        P('shutter:close', 'double', default=D(0.0)),
        P('shutter:open', 'double', default=D(0.0)),
        P('stereoRole', 'token', uniform=True, default=T('mono'), allowed=['mono', 'left', 'right']),
        P('verticalAperture', 'float', default=F(15.2908)),
        P('verticalApertureOffset', 'float', default=F(0.0)),
    ]),
    S('GeomModelAPI', SA, 'APISchemaBase', [
        P('model:applyDrawMode', 'bool', uniform=True, default=B(False)),
        P('model:cardGeometry', 'token', uniform=True, default=T('cross'), allowed=['cross', 'box', 'fromTexture']),
        P('model:cardTextureXNeg', 'asset'), P('model:cardTextureXPos', 'asset'),
        P('model:cardTextureYNeg', 'asset'), P('model:cardTextureYPos', 'asset'),
        P('model:cardTextureZNeg', 'asset'), P('model:cardTextureZPos', 'asset'),
        P('model:drawMode', 'token', uniform=True, default=T('inherited'),
          allowed=['origin', 'bounds', 'cards', 'default', 'inherited']),
        P('model:drawModeColor', 'float3', uniform=True, default=V3(0.18, 0.18, 0.18)),
    ]),
    S('MotionAPI', SA, 'APISchemaBase', [
        P('motion:blurScale', 'float', default=F(1.0)),
        P('motion:nonlinearSampleCount', 'int', default=I(3)),
        P('motion:velocityScale', 'float', default=F(1.0)),
    ]),
    S('XformCommonAPI', NA, 'APISchemaBase'),
    S('HermiteCurves', CT, 'Curves', [P('tangents', 'vector3f[]', default=EMPTY_VEC3F)]),
], [
    ('constraintTargetIdentifier', 'token', 4, T('')),
    ('elementSize', 'int', 4, I(1)),
    ('inactiveIds', 'int64listop', 2, None),
    ('interpolation', 'token', 4, T('constant')),
    ('metersPerUnit', 'double', 1, D(0.01)),
    ('unauthoredValuesIndex', 'int', 4, I(-1)),
    ('upAxis', 'token', 1, T('Y')),
], [])

USD_SHADE = ('usdShade', [
    S('NodeGraph', CT, 'Typed', plug=CONNECTABLE),
    S('Material', CT, 'NodeGraph', [
        P('outputs:displacement', 'token', group='Outputs'),
        P('outputs:surface', 'token', group='Outputs'),
        P('outputs:volume', 'token', group='Outputs'),
    ], plug=CONNECTABLE),
    S('Shader', CT, 'Typed', api_schemas=['NodeDefAPI'], plug=CONNECTABLE),
    S('NodeDefAPI', SA, 'APISchemaBase', [
        P('info:id', 'token', uniform=True),
        P('info:implementationSource', 'token', uniform=True, default=T('id'),
          allowed=['id', 'sourceAsset', 'sourceCode']),
    ]),
    S('ConnectableAPI', NA, 'APISchemaBase'),
    S('MaterialBindingAPI', SA, 'APISchemaBase'),
    S('CoordSysAPI', MA, 'APISchemaBase', [
        P('coordSys:__INSTANCE_NAME__:binding', None, display='Bound Coordinate System'),
    ], prefix='coordSys'),
], [
    ('bindMaterialAs', 'token', 8, None),
    ('connectability', 'token', 4, T('full')),
    ('outputName', 'token', 8, None),
    ('renderType', 'token', 12, None),
    ('sdrMetadata', 'dictionary', 6, None),
], [])

USD_SKEL = ('usdSkel', [
    S('SkelRoot', CT, 'Boundable', plug=COMPUTE_EXTENT),
    S('Skeleton', CT, 'Boundable', [
        P('bindTransforms', 'matrix4d[]', uniform=True), P('jointNames', 'token[]', uniform=True),
        P('joints', 'token[]', uniform=True), P('restTransforms', 'matrix4d[]', uniform=True),
    ], plug=COMPUTE_EXTENT),
    S('SkelAnimation', CT, 'Typed', [
        P('blendShapes', 'token[]', uniform=True), P('blendShapeWeights', 'float[]'),
        P('joints', 'token[]', uniform=True), P('rotations', 'quatf[]'), P('scales', 'half3[]'),
        P('translations', 'float3[]'),
    ]),
    S('SkelBindingAPI', SA, 'APISchemaBase', [
        P('primvars:skel:geomBindTransform', 'matrix4d'),
        P('primvars:skel:jointIndices', 'int[]'),
        P('primvars:skel:jointWeights', 'float[]'),
        P('primvars:skel:skinningMethod', 'token', uniform=True, default=T('classicLinear'),
          allowed=['classicLinear', 'dualQuaternion']),
        P('skel:animationSource', None), P('skel:blendShapes', 'token[]', uniform=True),
        P('skel:blendShapeTargets', None), P('skel:joints', 'token[]', uniform=True), P('skel:skeleton', None),
    ]),
    S('BlendShape', CT, 'Typed', [
        P('normalOffsets', 'vector3f[]', uniform=True), P('offsets', 'vector3f[]', uniform=True),
        P('pointIndices', 'int[]', uniform=True),
    ]),
], [('weight', 'float', 4, F(0.0))], [])

FAMILIES = [USD, USD_GEOM, USD_SHADE, USD_SKEL]


def complete_properties():
    """Each schema's own entries over its base chain's, sorted without regard to case."""
    by_name = {s['name']: s for fam in FAMILIES for s in fam[1]}
    full = {}

    def props(name):
        if name in full:
            return full[name]
        s = by_name[name]
        merged = dict(((p['name'], p) for p in props(s['base']))) if s['base'] else {}
        for p in s['props']:
            merged[p['name']] = p
        full[name] = sorted(merged.values(), key=lambda p: (p['name'].lower(), p['name']))
        return full[name]

    for name in by_name:
        props(name)
    return full


def cpp_str(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"') + '"'


def cpp_float(x, suffix):
    if x == THIRD:
        return '1.0f / 3.0f' if suffix == 'f' else '1.0 / 3.0'
    text = repr(float(x))
    return text + suffix


def builder_body(value):
    vtype, payload = value
    if vtype == 'Token':
        return 'vt::Value::make<VT::Token>(tf::Token::from_str(%s))' % cpp_str(payload)
    if vtype == 'Bool':
        return 'vt::Value::make<VT::Bool>(%s)' % ('true' if payload else 'false')
    if vtype == 'Int':
        return 'vt::Value::make<VT::Int>(%d)' % payload
    if vtype == 'Float':
        return 'vt::Value::make<VT::Float>(%s)' % cpp_float(payload, 'f')
    if vtype == 'Double':
        return 'vt::Value::make<VT::Double>(%s)' % cpp_float(payload, '')
    if vtype in ('Vec2f', 'Vec3f'):
        return 'vt::Value::make<VT::%s>(gf::%s{%s})' % (vtype, vtype, ', '.join(cpp_float(c, 'f') for c in payload))
    if vtype == 'Vec3fVec':
        items = ', '.join('gf::Vec3f{%s}' % ', '.join(cpp_float(c, 'f') for c in item) for item in payload)
        return 'vt::Value::make<VT::Vec3fVec>(std::vector<gf::Vec3f>{%s})' % items
    if vtype in ('IntVec', 'FloatVec', 'Int64Vec', 'Vec4fVec'):
        assert payload == ()
        return 'vt::Value::make<VT::%s>()' % vtype
    raise ValueError(value)


class Writer:
    def __init__(self):
        self.lines = []
        self.builders = {}
        self.lists = {}
        self.field_lists = 0

    def builder(self, value):
        key = repr(value)
        if key not in self.builders:
            self.builders[key] = ('make_value_%d' % len(self.builders), builder_body(value))
        return self.builders[key][0]

    def text_list(self, items):
        key = tuple(items)
        if key not in self.lists:
            self.lists[key] = 'kNames%d' % len(self.lists)
        return self.lists[key]

    def value_spec(self, value):
        if value[0] == 'Token' and self.property_token:
            return 'ValueSpec::token(%s)' % cpp_str(value[1])
        return 'ValueSpec::built(%s)' % self.builder(value)


def generate(families, namespace, family_prefix, out_path, includes):
    full = complete_properties()
    w = Writer()
    body = []
    for fam_name, schemas, fields, _kinds in families:
        ident = fam_name[0].upper() + fam_name[1:]
        for s in schemas:
            sname = s['name']
            cname = sname.replace('_', '')
            prop_lines = []
            for p in full[sname]:
                entries = []
                w.property_token = True
                if p['default'] is not None:
                    entries.append('{%s, "default"}' % w.value_spec(p['default']))
                if p['allowed']:
                    entries.append('{ValueSpec::tokens(%s), "allowedTokens"}' % w.text_list(p['allowed']))
                if p['group']:
                    entries.append('{ValueSpec::string(%s), "displayGroup"}' % cpp_str(p['group']))
                if p['display']:
                    entries.append('{ValueSpec::string(%s), "displayName"}' % cpp_str(p['display']))
                fields_ref = '{}'
                if entries:
                    fname = 'kFields%d' % w.field_lists
                    w.field_lists += 1
                    body.append('constexpr FieldValueSpec %s[] = {%s};' % (fname, ', '.join(entries)))
                    fields_ref = fname
                type_ref = cpp_str(p['type']) if p['type'] is not None else 'std::nullopt'
                prop_lines.append('    {%s, %s, %s, %d, 0},' % (cpp_str(p['name']), fields_ref, type_ref,
                                                                1 if p['uniform'] else 0))
            if prop_lines:
                body.append('constexpr PropertySpec k%sProperties[] = {\n%s\n};' % (cname, '\n'.join(prop_lines)))
            plug = s.get('plug', [])
            if plug:
                w.property_token = False
                entries = ', '.join('{%s, %s}' % (w.value_spec(v), cpp_str(k)) for k, v in plug)
                body.append('constexpr FieldValueSpec k%sPlugInfo[] = {%s};' % (cname, entries))
        # schemas
        rows = []
        for s in schemas:
            sname = s['name']
            cname = sname.replace('_', '')
            base = w.text_list([s['base']]) if s['base'] else '{}'
            props = 'k%sProperties' % cname if full[sname] else '{}'
            api = w.text_list(s['api_schemas']) if s.get('api_schemas') else '{}'
            only = w.text_list(s['can_only_apply_to']) if s.get('can_only_apply_to') else '{}'
            plug = 'k%sPlugInfo' % cname if s.get('plug') else '{}'
            prefix = cpp_str(s['prefix']) if s.get('prefix') else 'std::nullopt'
            rows.append('    {%s, %s, %s, {}, %s, {}, {}, %s, {}, {}, {}, %s, %s, SchemaKind(%d)},' % (
                cpp_str(sname), base, props, api, only, plug, prefix, s['kind']))
        body.append('constexpr SchemaSpec k%sSchemas[] = {\n%s\n};' % (ident, '\n'.join(rows)))
        if fields:
            w.property_token = False
            rows = []
            for name, type_name, applies, fallback in fields:
                fb = w.value_spec(fallback) if fallback is not None else 'std::nullopt'
                rows.append('    {%s, %s, %s, %d},' % (fb, cpp_str(name), cpp_str(type_name), applies))
            body.append('constexpr FieldSpec k%sFields[] = {\n%s\n};' % (ident, '\n'.join(rows)))
    out = ['// Generated by usd_schemas/tools/schema_tables.py; edit the tables there.']
    out += ['#include "%s"' % inc for inc in includes]
    out += ['', 'namespace %s {' % namespace, 'namespace {', '', 'using VT = vt::ValueType;', '']
    for key, (name, expr) in w.builders.items():
        out.append('vt::Value %s() { return %s; }' % (name, expr))
    out.append('')
    for items, name in w.lists.items():
        out.append('constexpr std::string_view %s[] = {%s};' % (name, ', '.join(cpp_str(i) for i in items)))
    out.append('')
    out += body
    out += ['', '}  // namespace', '']
    return out, w


def write(path, lines):
    with open(path, 'w') as f:
        f.write('\n'.join(lines) + '\n')
    subprocess.run(['clang-format', '-i', path], check=True)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    usd_ns = 'rovuvirod::usd::usd'
    out, _ = generate([USD], usd_ns, 'k', None, ['rovuvirod/usd/usd/schema_tables.h'])
    out += ['namespace schema_registry {',
            'constexpr SchemaFamily USD_FAMILY_DATA{"usd", kUsdSchemas, {}, {}};',
            'const SchemaFamily USD_FAMILY = USD_FAMILY_DATA;',
            '}  // namespace schema_registry', '', '}  // namespace %s' % usd_ns]
    write(os.path.join(root, 'usd/src/usd/usd_family.cpp'), out)

    lib_ns = 'rovuvirod::usd_schemas::lib'
    out, _ = generate([USD_GEOM, USD_SHADE, USD_SKEL], lib_ns, 'k', None,
                      ['rovuvirod/usd_schemas/tables.h'])
    out.insert(out.index('using VT = vt::ValueType;'),
               'namespace gf = ::rovuvirod::usd::gf;\nnamespace tf = ::rovuvirod::usd::tf;\n'
               'namespace vt = ::rovuvirod::usd::vt;\nusing ::rovuvirod::usd::usd::FieldSpec;\n'
               'using ::rovuvirod::usd::usd::FieldValueSpec;\nusing ::rovuvirod::usd::usd::PropertySpec;\n'
               'using ::rovuvirod::usd::usd::SchemaKind;\nusing ::rovuvirod::usd::usd::SchemaSpec;\n'
               'using ::rovuvirod::usd::usd::ValueSpec;')
    out += ['constexpr usd::usd::SchemaFamily kFamilies[] = {',
            '    {"usdGeom", kUsdGeomSchemas, kUsdGeomFields, {}},',
            '    {"usdShade", kUsdShadeSchemas, kUsdShadeFields, {}},',
            '    {"usdSkel", kUsdSkelSchemas, kUsdSkelFields, {}},',
            '};',
            'const std::span<const usd::usd::SchemaFamily> GENERATED_FAMILIES = kFamilies;',
            '', '}  // namespace %s' % lib_ns]
    write(os.path.join(root, 'usd_schemas/src/lib/tables.cpp'), out)


if __name__ == '__main__':
    sys.exit(main())
