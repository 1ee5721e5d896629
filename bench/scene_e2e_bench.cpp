// The whole scene converter with the device recipe beside gltfpack (`-si
// 0.25 -cc`: a quarter of the triangles, or `-cc` where ours has no
// binding triangle budget) on the same triangles in the same run, on these
// inputs:
//
// - a closed bumpy torus as binary STL (positions only). gltfpack reads no
//   STL, so it gets the same triangle soup as a plain GLB without indices
//   (and, as a second row, the welded mesh): both weld it, cut it to a
//   quarter and write a compressed GLB. Ours welds the soup as it reads it,
//   so the welded row is the like-with-like one;
// - a rough fBm terrain as GLB with NORMAL and TEXCOORD_0 (the attribute-
//   aware simplifier's case), without a texture and with a 4096 x 4096 PNG
//   as its base colour. Both read the same GLB. gltfpack copies the PNG as
//   it is while ours fits it to 2048 pixels and encodes a JPEG (quality
//   90, no chroma subsampling): for like with like, `vips thumbnail` does
//   the same to the same PNG and its time is added to gltfpack's ("+ vips";
//   peak memory is the larger of the two). Without a texture gltfpack
//   drops the unused UVs, which ours keeps;
// - a set-dressing kit as GLB: 5,000 small props of 48 to 352 triangles
//   (825k in all), each its own mesh and node, 200 materials. Three rows: a
//   quarter of the triangles; the same with a budget of 200 draw calls;
//   every triangle with 200 draw calls. gltfpack joins the meshes of one
//   material by itself, so it writes 200 draw calls in every row;
// - a flat-shaded FBX of 8 meshes, 1.35M triangles, every corner a vertex
//   of its own (4M vertices): ours only, gltfpack reads no FBX. Its reduce
//   phase per input triangle is set beside the 4M torus's (goal: at most
//   1.5 times). Measured, three runs of 7 paired rounds on 2 pinned CPUs
//   of a busy machine (load 5 to 11): 4.13, 4.25 and 5.03 us per input
//   triangle at the median, 8.4, 7.5 and 9.5 times the torus's 0.49 to
//   0.57; fastest reduce phase 4.37, 4.91 and 5.31 s against the earlier
//   build's 4.79, 5.17 and 4.82 s, whole runs 0.97, 0.96 and 1.03 of its
//   wall time at the median: on this machine the gain is near the noise.
//   Steadier, the simplifier's instructions on one of the meshes (168,200
//   triangles, its three-step ladder, callgrind) fell by 14.7%, 3.64G to
//   3.10G, since a collapse takes the plan its proposal weighed, the
//   passes walk positions rather than vertices and a faceted mesh's wedge
//   records lie side by side. Earlier figures: 8.2 times the torus's 0.44
//   (9.6 before the simplifier weighed a wedge's fits four at a time,
//   seeded a new proposal with its last neighbour and merged from its
//   plan's probes). The GLB is the same as the earlier build's but for its
//   timings.
//
// Inputs are read once before the first round so that both sides read them
// from the page cache. Rounds are paired (each round runs every contestant
// once, the order turning) and summed up by min and median; the ratio ours
// / the other is taken round by round, for wall and CPU time (user +
// system, of the child, from wait4) and resident peak, and given as min,
// median and max, with the load averages at the start and the end. For the
// figures that decide a goal, run it pinned to idle CPUs (`taskset -c`)
// with ROVUVIROD_BENCH_ROUNDS=7 or more. Sizes: 1M and 4M
// triangles, for the time per triangle as the mesh grows; a 12-triangle
// room (a box seen from inside, the presentation's walkable space) shows
// the cost of a small scene. ROVUVIROD_SCENE_BASELINE=<another
// rovuvirod-scene> adds it as a contestant (before and after a change, in
// one run); ROVUVIROD_BENCH_ROUNDS sets the rounds (5);
// ROVUVIROD_BENCH_INPUTS=<names, comma-separated> keeps only those inputs;
// ROVUVIROD_BENCH_SMOKE=1 shrinks the meshes to a few thousand triangles
// (and the texture to 256 pixels) and runs one round. The goal on every row:
// ours at or below the other's CPU time and resident peak.
//
// Last measured (7 paired rounds pinned to two CPUs of a shared machine
// under a load average of about 7; medians of ours / gltfpack, CPU time
// and peak): terrain_4m 0.83 and 0.95; kit_quarter 1.84 and 1.00;
// kit_quarter_200dc 1.70 and 1.00; kit_full_200dc 0.90 and 0.81. At a
// quarter of the kit nine props in ten miss the target in every
// attribute-aware attempt of the reduction ladder and end in the sloppy
// one; gltfpack simplifies each of its 200 joined meshes once. The kit's
// reduce phase, 0.7 s of its 1.0 s, is mostly the three attribute-aware
// runs a prop: the first with the set-up a third of it, the second a
// fifth, the permissive one a third; the sloppy one takes 6%.
// Again after the simplifier's loops were written through locals and a
// small mesh kept one weighted row of attributes per vertex (7 paired
// rounds pinned to two CPUs, load average 0.9 to 1.6, 2026-12-28; medians
// of ours / gltfpack, CPU time and peak): terrain_4m 0.89 (0.70 to 1.15)
// and 0.95; kit_quarter 1.88 and 1.00; kit_quarter_200dc 1.76 and 1.00;
// kit_full_200dc 0.97 and 0.87; FBX reduce per input triangle 8.8 times
// the torus's. Against the build before, CPU 0.94, 0.94, 0.90 (terrain)
// and 0.99 (FBX); the outputs are the same.
// Again after the writer kept codec output in shared blocks, the reader
// cached only decoded views, the world mesh and its extents were built in
// single passes and the simplifier kept its lists from mesh to mesh (7
// paired rounds pinned to two CPUs beside other work on the machine, load
// average 1.1 to 6.6, 2026-12-28; medians of ours / gltfpack, CPU time and
// peak): terrain_4m 0.97 (0.84 to 1.35) and 0.95; kit_quarter 1.60 and
// 1.00; kit_quarter_200dc 1.81 and 1.00; kit_full_200dc 0.92 and 0.87; FBX
// reduce per input triangle 7.9 times the torus's. Against the build
// before, CPU 0.95, 0.99, 0.97, 1.08 (terrain) and 0.95 (FBX); the outputs
// are the same.
// Again after a flat-shaded primitive was simplified as its welded surface
// and shaded flat again, the presentation's passes were tightened and a
// scene's roots were made unique by a mark per node (7 paired rounds
// pinned to two CPUs, load average 3.9 to 9.3, 2026-12-28; medians of ours
// / gltfpack, CPU time and peak): terrain_4m 0.86 (0.79 to 0.98) and 0.95;
// kit_quarter 1.81 and 0.97; kit_quarter_200dc 1.54 and 0.98;
// kit_full_200dc 0.83 and 0.80; FBX reduce per input triangle 1.93 times
// the torus's (0.72 against 0.37 us). Against the build before, CPU 0.96
// (terrain), 0.99, 0.97, 0.93 (the kit's rows) and 0.39 (FBX). The GLBs
// are the same but the FBX's: its faces keep their own normals (the build
// before shared them across faces), 112,128 triangles as before in 334,277
// vertices (139,778), reported error 0.0023 (0.0068), valid.
// Again after small meshes kept their set-up with the first proposals for
// the attempts that follow, welds looked their slots and vertices up ahead,
// the JSON writer formatted doubles on the stack, the presentation skipped
// per-triangle checks its sample count rules out and the glTF reader built
// float and index lists from their stored bytes (7 paired rounds pinned to
// two CPUs, load average 1.4 to 9.0, 2026-12-28; medians of ours /
// gltfpack, CPU time and peak): terrain_4m 0.86 (0.78 to 0.90) and 0.95;
// kit_quarter 1.68 and 0.97; kit_quarter_200dc 1.46 and 0.98;
// kit_full_200dc 0.87 and 0.79; FBX reduce per input triangle 1.83 times
// the torus's (0.73 against 0.40 us). Against the build before, CPU 0.93
// (terrain), 1.02, 0.92, 1.02 (the kit's rows), 0.96 (torus) and 1.03
// (FBX); the GLBs are the same.
// Again after flat-shaded primitives were welded once as their surface
// and their check needed no root, welds compared vertices inline and the
// glTF reader took its heap pages in steps (7 paired rounds pinned to two
// CPUs, load average 1.3 to 6.8, 2026-12-28, beside a USD benchmark;
// medians of ours / gltfpack, CPU time and peak): terrain_4m 0.77 (0.61 to
// 0.91) and 0.95; kit_quarter 1.48 and 0.98; kit_quarter_200dc 1.63 and
// 0.98; kit_full_200dc 0.82 and 0.79. FBX reduce per input triangle 1.42
// times the torus's in that run and 1.55 in one of FBX and torus alone at
// rest (0.61 against 0.39 us; 1.56 in a third at load 10). Against the
// build before, CPU 0.95 (terrain), 0.98, 0.97, 0.93 (the kit's rows), 1.06
// (torus; 1.00 in 9 pairs of the torus alone) and 0.95 (FBX; its reduce
// phase 763 against 863 ms in the fastest rounds); the GLBs are the same
// and valid.
// Again after the simplifier's pruning attempt took a part only once the
// collapses' error reached its size (it had pruned every prop whole before
// any collapse) and positions differing in a zero's sign became one place:
// at a quarter, 2,612 of the kit's 5,000 props end in an attribute-aware
// attempt (513 before) and its GLB keeps 189,360 triangles (159,996); with
// the JSON writer's unescaped strings in one step, the UTF-8 check eight
// bytes a step and the posed extent in one walk (7 paired rounds pinned to
// two CPUs, 2026-12-28, load average 2 to 8 with the sanitizer suite
// running on other CPUs; medians of ours / gltfpack, CPU time and peak):
// kit_quarter 1.97 and 0.98; kit_quarter_200dc 1.70 and 0.98;
// kit_full_200dc 0.80 and 0.79; terrain_4m 0.79 and 0.94 (an earlier run
// of the round). Against the build before, CPU 1.30 and 1.04 (the kit's
// quarter rows: the pruning attempt is a real run now), 0.98 (full), 0.91
// (terrain), 1.02 (torus), 1.00 (FBX). FBX reduce per input triangle 1.53
// times the torus's, in that run and in one of FBX and torus alone (0.70
// against 0.46 us, a slower hour of the machine than the round before's
// 0.61 against 0.39). The GLBs are the same but the kit's quarter rows,
// and valid.
// Again after meshes and nodes were written straight as text (the render
// profile checked from notes taken as they are written), accessor bounds
// held in place, the pruning attempt resumed from the permissive attempt's
// passes where both had the same proposals and that attempt took the
// set-up's copy rather than copying it (7 paired rounds pinned to two
// CPUs, 2026-12-29, load average 1.5 to 1.3 at the start and end, a USD
// benchmark on two other cores; medians of ours / gltfpack, CPU time and
// peak): kit_quarter 1.81 and 0.97; kit_quarter_200dc 1.27 and 0.97;
// kit_full_200dc 0.76 and 0.79; terrain_4m 0.82 and 0.94. Against the
// build before, CPU 0.89, 0.98 and 0.99 (the kit's rows; reduce 719 against
// 832 ms and encode 65 against 97 ms at a quarter, fastest rounds), 1.06
// (terrain) and 1.02 (torus), within the noise of their unchanged code,
// 1.01 (FBX). FBX reduce per input triangle 1.51 times the torus's (0.60
// against 0.40 us). The GLBs are the same and valid.
// Again after the JSON writer checked and wrote strings a word at a time,
// the glTF reader passed plain string bytes eight at a time, the weld's
// hash was unrolled for short rows, the draw-call merge wrote a member's
// indices in one step, and the simplifier skipped locked positions and
// watched the permissive run after idle strict runs for the pruning run
// (7 paired rounds pinned to two CPUs, this converter on two and the one
// before on two others at the same time, 2026-12-29, load average 3.9 at
// the start and 2.1 at the end; medians of ours / gltfpack, CPU time and
// peak): kit_quarter 1.79 and 0.97 (1.80 for the build before in the same
// pair); kit_quarter_200dc 1.68 and 0.97 (1.66); kit_full_200dc 0.82 and
// 0.79 (0.83); terrain_4m 0.81 and 0.94 (0.85); torus_4m 0.45 and 0.52
// (0.41). Against the build before, CPU 1.03, 1.01 and 0.99 (the kit's
// rows), 0.94 (terrain), 0.95 (FBX), 1.13 (torus, whose code is the same but
// for the weld's hash): within the noise of the pair; callgrind counts
// about 1.3 to 1.4% fewer instructions for each of the two changes on the
// kit at a quarter and 4.1% fewer at the full budget. FBX reduce per input
// triangle 1.52 times the torus's (0.65 against 0.42 us; 1.58 for the build
// before in the same pair). The GLBs are the same and valid.
// After the vertex cache order was taken run by run (a repeated run's order
// reused), a simplifier pass listed the positions that propose, kept passes
// copied only what the resumed run reads, and the weld took its usual list
// sets in fixed widths and gathered after a merging remap (2026-12-29, paired
// rounds pinned to two CPUs, this converter on two and the one before on two
// others at the same time, load average 3.6 to 8; medians of ours /
// gltfpack, CPU time and peak): kit_quarter 1.70 and 0.97 (1.69 for the
// build before in the same pair); kit_quarter_200dc 1.60 and 0.97 (1.55);
// kit_full_200dc 0.65 and 0.79 (0.65), 0.62 in a second pair (0.65);
// terrain_4m 0.87 and 0.94 (0.86); torus_4m 0.42 and 0.52 (0.40). Callgrind
// counts 5.3% fewer instructions on kit_quarter (7,663.9M to 7,261.1M) and
// 29% fewer at the full budget, and 10% fewer in the FBX's reduce phase,
// with the same GLBs. FBX reduce per input triangle over the torus's: 1.43
// and 1.37 in two pairs (1.35 and 1.46 for the build before), 1.62 in a
// busier one (1.87). The GLBs are the same and valid.
// After a triangle's quadrics, a ring's classification and the collapse
// loop's reads went through registers and locals, and the glTF reader and
// GLB writer copied packed accessors whole and shared their whole-list
// checks (2026-12-29, 7 paired rounds pinned to two CPUs, the build before
// in the same rounds, load average 1.3 to 5.3; medians of ours / gltfpack,
// CPU time, peak from a second run once the inputs were on disk):
// kit_quarter 1.52 and 0.97 (0.90 of the build before); kit_quarter_200dc
// 1.49 (0.91); kit_full_200dc 0.60 and 0.79 (0.93); terrain_4m 0.83 and
// 0.94 (0.92); torus_4m 0.41 and 0.52 (0.98). FBX reduce per input
// triangle over the torus's 1.33 (0.94 of the build before). Callgrind
// counts 16.1% fewer instructions on kit_quarter (7,261.2M to 6,091.5M),
// 10.5% fewer at the full budget and 6.9% fewer on the FBX, with the same
// GLBs, valid. The first run, which generated the kit, gave every kit row
// the same peak (89.2 MB for both builds and gltfpack): a spawned child
// starts from the bench's resident pages, and the generator's freed heap
// was still among them. The bench gives freed heap back before it spawns
// now; a generating run then gives 82.8 MB against gltfpack's 85.3.
// After the simplifier's proposal, probe and facing check, and its
// per-attempt set-up (ring registers, unit box, parts, the ladder's
// simplifiers held through pointers), ran fewer instructions with the same
// arithmetic (2026-12-29, 7 paired rounds pinned to two CPUs, the build
// before in the same rounds, load average 3 to 7; medians of ours /
// gltfpack, CPU time and peak): kit_quarter 1.49 and 0.97 (1.04 of the
// build before in this noisy pair); kit_quarter_200dc 1.44 and 0.97 (0.99);
// kit_full_200dc 0.59 and 0.79 (0.97); terrain_4m 0.82 and 0.94 (0.91);
// torus_4m 0.40 and 0.52 (0.98). FBX reduce per input triangle over the
// torus's 1.34 (0.97 of the build before). Callgrind counts 4.2% fewer
// instructions on kit_quarter (6,091.5M to 5,836.9M) and 2.1% fewer on the
// FBX (12,731.9M to 12,462.9M); the full budget is unchanged. The GLBs are
// the same and valid.
// Again after the present phase measured meshes two positions at a time
// and grew boxes in float lanes (2026-12-30, 7 paired rounds pinned to two
// CPUs beside the CI run of a clean clone, load average 6 to 9): kit_quarter
// 1.53 and 0.97 of gltfpack (1.00 of the build before); kit_quarter_200dc
// 1.40 (1.02); kit_full_200dc 0.58 and 0.79 (1.01); terrain_4m 0.82 and 0.94
// (1.00); torus_4m 0.40 and 0.52. FBX reduce per input triangle over the
// torus's 1.38. Callgrind counts 0.4% fewer instructions on kit_quarter
// (5,812.9M), 1.3% at the full budget and 1.1% on the FBX (12,323.6M), with
// the same GLBs, valid; the timed ratios are within this load's noise.
// After the simplifier's quadric build read through locals with its
// triangle's quadrics inline and small meshes grouped positions without
// hashing ahead (2026-12-30, 7 paired rounds pinned to two CPUs, the build
// before in the same rounds, load averages 0.9 to 7.0; medians of ours /
// gltfpack, CPU time and peak): kit_quarter 1.47 and 0.97 (1.00 of the
// build before); kit_quarter_200dc 1.32 and 0.97 (0.97); kit_full_200dc
// 0.59 and 0.79 (1.00); terrain_4m 0.83 and 0.94 (0.99); torus_4m 0.42 and
// 0.52 (1.00). FBX reduce per input triangle over the torus's 1.32 (1.00 of
// the build before). Callgrind counts 0.9% fewer instructions on
// kit_quarter (5,812.9M to 5,761.3M), 0.3% fewer on the FBX (12,285.0M) and
// 0.2% at the full budget, with the same GLBs, valid.
// Again after a merge of attributes summed its deviation in its own loop
// (2026-12-30, 7 paired rounds, load averages 1.2 to 4.6): kit_quarter 1.47
// of gltfpack's CPU (0.99 of the build before); kit_quarter_200dc 1.38
// (1.00); kit_full_200dc 0.59 (0.96); terrain_4m 0.78 (0.98); torus_4m 0.40
// (0.98); FBX reduce per input triangle over the torus's 1.31. Callgrind
// counts 0.4% fewer instructions on kit_quarter (5,740.2M) and 0.2% on the
// FBX (12,264.4M), with the same GLBs, valid.
// After the simplifier's corner lists filled from their ends with counts
// made as triangles were read, small meshes classified rings where they
// were listed, the common proposal weighed its two quadrics side by side,
// gradients were added four floats a step, and the GLB writer's bounds and
// filters ran a register at a time (2026-12-30, 7 paired rounds pinned to
// two CPUs, the build at the day's start in the same rounds, load averages
// 1.2 to 5.3; medians of ours / gltfpack, CPU time and peak): kit_quarter
// 1.33 and 0.97 (0.92 of the build before); kit_quarter_200dc 1.23 and 0.97
// (0.90); kit_full_200dc 0.59 and 0.79 (0.97); terrain_4m 0.77 and 0.94
// (0.95); torus_4m 0.37 and 0.52 (0.94). FBX reduce per input triangle over
// the torus's 1.40 (the torus's reduce gained more). Callgrind counts 6.1%
// fewer instructions on kit_quarter (5,740.2M to 5,388.0M), 7.3% at the full
// budget (1,815.9M to 1,683.8M) and 2.8% on the FBX (12,264.4M to
// 11,918.6M), with the same GLBs, valid. The goal on the quarter rows is not
// met.
// After the simplifier's quadric build, probes, merges and fits ran in
// loops compiled for the common attribute counts, a set-up's counts and
// loaded triangles served the runs after it, and the glTF reader found an
// object's members in one walk (2026-12-30, 7 paired rounds pinned to two
// CPUs, the build at the day's start in the same rounds, load averages 1.4
// to 6.9; medians of ours / gltfpack, CPU time and peak): kit_quarter 1.29
// and 0.97 (0.96 of the build before); kit_quarter_200dc 1.20 and 0.97
// (0.97); kit_full_200dc 0.57 and 0.79 (0.99); terrain_4m 0.79 and 0.94
// (1.03); torus_4m 0.39 and 0.52 (1.00). FBX reduce per input triangle over
// the torus's 1.23; the FBX itself 0.96 of the build before. Callgrind counts
// 7.3% fewer instructions on kit_quarter (5,388.0M to 4,993.5M), 2.0% at the
// full budget (1,649.8M) and 1.5% on the FBX (11,738.5M), with the same
// GLBs, valid. The goal on the quarter rows is not met.
// After the simplifier's kept passes saved what their collapses overwrote
// instead of copying the quadrics and records, parts hung under their lowest
// position, first-use numberings listed their sources as they went, and a
// mesh's moment sums were taken four triangles at a time (2026-12-30, 7
// paired rounds pinned to two CPUs, the build before in the same rounds,
// load averages 2.5 to 5.6; medians of ours / gltfpack, CPU time and peak):
// kit_quarter 1.25 and 0.97 (0.95 of the build before); kit_quarter_200dc
// 1.20 and 0.97 (0.96); kit_full_200dc 0.53 and 0.79 (0.95); terrain_4m
// 0.77 and 0.94 (0.95); torus_4m 0.37 and 0.52 (1.02, noise: 2.8% fewer
// instructions). FBX reduce per input triangle over the torus's 1.24; the
// FBX itself 1.00 of the build before. Callgrind counts 5.0% fewer
// instructions on kit_quarter (4,993.5M to 4,746.2M), 5.2% at the full
// budget (1,649.8M to 1,563.5M) and 1.7% on the FBX (11,542.2M), with the
// same GLBs, valid. The goal on the quarter rows is not met.
// After a pass no longer proposed at positions that moved away in the pass
// before, kept proposals probed only when a changed neighbour's error
// reached their attributes, and plans onto a neighbour's wedges refused
// several before weighing (2026-12-30, 7 paired rounds pinned to two CPUs,
// the build before the third round in the same rounds, load averages 1.2 to
// 4.6; medians of ours / gltfpack, CPU time and peak): kit_quarter 1.23 and
// 0.97 (0.94 of the build before the third round); kit_quarter_200dc 1.17
// and 0.97 (0.94); kit_full_200dc 0.54 and 0.79 (0.96); terrain_4m 0.79 and
// 0.94 (0.97); torus_4m 0.37 and 0.52 (0.97). FBX reduce per input triangle
// over the torus's 1.24; the FBX itself 1.00. Callgrind counts 2.1% fewer
// instructions on kit_quarter than after the third round (4,646.8M), the
// same at the full budget (1,563.5M) and 0.7% fewer on the FBX
// (11,463.7M), with the same GLBs, valid. The goal on the quarter rows is
// not met.
// After the common proposal weighed a neighbour's attributes in code for
// their count against one bound, the set-up took open-edge planes from the
// quadric build's edges and the glTF reader built numbers as it scanned them
// (2026-12-30, 7 paired rounds pinned to two CPUs, the build before the
// fifth round in the same rounds, load averages 0.7 to 3.9; medians of ours
// / gltfpack, CPU time and peak): kit_quarter 1.18 and 0.97 (0.96 of the
// build before); kit_quarter_200dc 1.19 and 0.97 (0.99); kit_full_200dc
// 0.54 and 0.79 (0.97); terrain_4m 0.75 and 0.94 (0.99); torus_4m 0.37 and
// 0.52 (1.01). FBX reduce per input triangle over the torus's 1.37; the FBX
// itself 1.02 of the build before. The rounds spread widely (kit_quarter
// 0.91 to 1.58 of gltfpack). Callgrind counts 2.4% fewer instructions on
// kit_quarter (4,533.7M), 1.7% at the full budget (1,536.7M) and 0.4% on
// the FBX (11,413.4M), with the same GLBs, valid. The goal on the quarter
// rows is not met.
// After the simplifier completed a simple position's strict proposal to the
// permissive one, checked two triangles' facing at a time, took a pass's
// proposals in sweep order, read the first proposals' neighbours off the
// set-up's rings and grew its written-whole lists without zeroing them
// (2026-12-30, 7 paired rounds pinned to two CPUs, the build before the
// sixth round in the same rounds, load averages 0.5 to 4.1; medians of ours
// / gltfpack, CPU time and peak): kit_quarter 1.20 and 0.97 (0.975 of the
// build before); kit_quarter_200dc 1.13 and 0.98 (0.98); kit_full_200dc
// 0.53 and 0.79 (0.96); terrain_4m 0.75 and 0.94 (0.96); torus_4m 0.36 and
// 0.52 (1.00). FBX reduce per input triangle over the torus's 1.26; the FBX
// itself 1.00 of the build before. Callgrind counts 3.9% fewer instructions
// on kit_quarter (4,357.3M), 1.4% at the full budget (1,515.0M) and 2.3% on
// the FBX (11,152.1M), with the same GLBs, valid. The goal on the quarter
// rows is not met.
// After a strict run shared its first pass with the permissive run after
// it, and the weld of a small mesh numbered its used vertices by first use
// and handed the simplifier the groups of its positions (2026-12-30, 7
// paired rounds pinned to two CPUs, the build before the seventh round in
// the same rounds, load averages 0.2 to 4.2; medians of ours / gltfpack,
// CPU time and peak): kit_quarter 1.18 and 0.975 (0.99 of the build
// before); kit_quarter_200dc 1.12 and 0.975 (1.01); kit_full_200dc 0.52 and
// 0.79 (0.98); terrain_4m 0.77 and 0.94 (1.00); torus_4m 0.38 and 0.52
// (1.00). FBX reduce per input triangle over the torus's 1.22; the FBX
// itself 0.99 of the build before. Callgrind counts 2.5% fewer instructions
// on kit_quarter (4,248.3M), 2.1% at the full budget (1,482.6M) and 0.02% on
// the FBX (11,149.8M), with the same GLBs, valid. The goal on the quarter
// rows is not met.
// After the simplifier kept its set-up's copy without the quadrics (a save
// log puts them back), kept a pass's corner lists where nothing changed,
// skipped a facing check known to fail and the planes between locked
// positions, and the scene walks boxed and summed moved meshes without
// their matrices (2026-12-30, 7 paired rounds pinned to two CPUs, the
// build before the eighth round in the same rounds, load averages 1.5 to
// 3.7; medians of ours / gltfpack, CPU time and peak): kit_quarter 1.17
// and 0.976 (0.97 of the build before); kit_quarter_200dc 1.11 and 0.977
// (0.97); kit_full_200dc 0.49 and 0.79 (0.99); terrain_4m 0.79 and 0.94
// (0.99); torus_4m 0.38 and 0.52 (0.99). FBX reduce per input triangle over
// the torus's 1.21; the FBX itself 0.97 of the build before. Callgrind
// counts 3.5% fewer instructions on kit_quarter (4,100.1M), 3.7% at the
// full budget (1,427.8M) and 2.3% on the FBX (10,890.8M), with the same
// GLBs, valid. The goal on the quarter rows is not met.
// After the simplifier was built a second time for AVX2 processors (three-
// operand instructions, the same operations on each float), its gradients
// were added from registers, the reducer dropped repeated triangles through
// a kept table, and the glTF reader and GLB writer copied and faulted in
// less (2026-12-30, 7 paired rounds pinned to two CPUs, the build before the
// ninth round in the same rounds, load averages 1.4 to 6.0; medians of ours
// / gltfpack, CPU time and peak): kit_quarter 1.08 and 0.955 (0.94 of the
// build before); kit_quarter_200dc 1.06 and 0.955 (0.96); kit_full_200dc
// 0.46 and 0.77 (0.95); terrain_4m 0.78 and 0.94 (0.98); torus_4m 0.37 and
// 0.52 (0.98). FBX reduce per input triangle over the torus's 1.18; the FBX
// itself 0.99 of the build before. Callgrind counts 7.9% fewer
// instructions on kit_quarter (3,777.6M), 3.2% at the full budget
// (1,382.2M) and 2.3% on the FBX (10,640.7M), with the same GLBs, valid.
// The goal on the quarter rows is not met.
// Again after a tenth round on the simplifier (a collapse onto a locked
// position merges nothing into it, nor does a triangle of locked positions
// add to the quadrics; a pass sweeps only the positions that may propose;
// the facing check mostly without a square root) and the allocator (pages
// populated once), 2026-12-31, 7 paired rounds pinned to two CPUs beside
// the build before the tenth round, load averages 1.5 to 4.2; medians of
// ours / gltfpack, CPU time and peak: kit_quarter 1.03 (0.96 to 1.07) and
// 0.955 (0.93 of the build before); kit_quarter_200dc 0.97 (0.88 to 1.04)
// and 0.954 (0.94); kit_full_200dc 0.47 and 0.77 (0.99). With all but the
// last small change, in an earlier run of every row (load 1.0 to 2.9):
// terrain_4m 0.73 and 0.94 (0.96 of the build before); torus_4m 0.36 and
// 0.52 (0.99); FBX reduce per input triangle over the torus's 1.25, the
// FBX itself 0.93 of the build before. Callgrind counts 3.3% fewer
// instructions on kit_quarter (3,654.4M), the same at the full budget
// (1,382.2M) and 0.6% fewer on the FBX (10,579.1M), with the same GLBs,
// valid. The goal on the quarter row is not met.
// Again after an eleventh round (random bytes from the kernel, so that the
// converter loads neither crypto library: 3.6 ms less start-up a run and a
// lower peak; walks over many small meshes asking for their memory ahead;
// the glTF reader's JSON parse a fifth cheaper; the GLB builder's records
// in large blocks; merges four attributes a step; a paired proposal
// compiled for the common counts), 2026-12-31, 7 paired rounds pinned to
// two CPUs beside the build before the round, load averages 1.1 to 3.8;
// medians of ours / gltfpack, CPU time (min to max) and peak: kit_quarter
// 0.98 (0.95 to 1.00) and 0.91 (0.96 of the build before);
// kit_quarter_200dc 0.96 (0.94 to 1.03) and 0.91 (0.97); kit_full_200dc
// 0.43 and 0.74 (0.96); terrain_4m 0.74 and 0.93 (1.00); torus_4m 0.36 and
// 0.51 (1.00); FBX reduce per input triangle over the torus's 1.16, the FBX
// itself 1.00 of the build before. Callgrind counts 2.2% fewer
// instructions on kit_quarter (3,574.8M), 1.9% fewer at the full budget
// (1,355.3M) and 0.2% fewer on the FBX (10,555.2M), with the same GLBs,
// valid. Every row's goal is met. Taking a deviation's first four
// attributes in one step cut 15M more on the kit but made the terrain's
// reduce 7% slower (a large mesh's attributes are gathered by single
// stores just before the wide load), and was taken out again.
// The kit's peak is that of reading it (the file, the JSON tree, the
// scene): 77.4 MB charged, 0.96 of the build before the reader kept one
// copy of each repeated key.
//
// Files go under ./scene_e2e_bench and are kept for the next run.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench_support.h"
#include "fbm_terrain.h"
#include "fbx_bench_files.h"
#include "glb_file.h"
#include "paired_main.h"
#include "paired_runs.h"
#include "scene_job.h"

namespace {

namespace fs = std::filesystem;
using rovuvirod::bench::ChildRun;
using rovuvirod::bench::run_child;
using rovuvirod::bench::Series;
using rovuvirod::bench::smoke;

using Point = std::array<float, 3>;

const fs::path& dir() {
  static const fs::path d = rovuvirod::bench::work_dir("scene_e2e_bench");
  return d;
}

// A mesh as shared corners and triangles.
struct Mesh {
  std::vector<Point> points;
  std::vector<std::uint32_t> indices;
  std::vector<Point> soup() const {
    std::vector<Point> out(indices.size());
    for (std::size_t i = 0; i < indices.size(); ++i) out[i] = points[indices[i]];
    return out;
  }
};

// A torus of `rings` x `sides` quads, two triangles each, its tube radius
// rippled so that the surface curves in every direction. Grid indices wrap,
// so the mesh is closed.
Mesh torus(int rings, int sides) {
  auto point = [&](int i, int j) {
    const double u = 2 * M_PI * i / rings, v = 2 * M_PI * j / sides;
    const double r = 0.3 * (1 + 0.08 * std::sin(7 * u) * std::sin(5 * v) + 0.03 * std::sin(31 * u + 3 * v));
    const double ring = 1 + r * std::cos(v);
    return Point{float(ring * std::cos(u)), float(ring * std::sin(u)), float(r * std::sin(v))};
  };
  Mesh m;
  m.points.resize(std::size_t(rings) * sides);
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j) m.points[std::size_t(i) * sides + j] = point(i, j);
  auto at = [&](int i, int j) { return std::uint32_t((i % rings) * sides + j % sides); };
  m.indices.reserve(std::size_t(6) * rings * sides);
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j)
      m.indices.insert(m.indices.end(),
                       {at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j), at(i + 1, j + 1), at(i, j + 1)});
  return m;
}

// The unit box with its faces turned inwards: a room of 12 triangles.
Mesh room() {
  return {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
          {0, 1, 2, 0, 2, 3, 4, 6, 5, 4, 7, 6, 0, 5, 1, 0, 4, 5,
           2, 7, 3, 2, 6, 7, 1, 6, 2, 1, 5, 6, 0, 7, 4, 0, 3, 7}};
}

void write_stl(const fs::path& path, const std::vector<Point>& soup) {
  std::ofstream out(path, std::ios::binary);
  char header[80] = "bench mesh";
  out.write(header, 80);
  const std::uint32_t triangles = std::uint32_t(soup.size() / 3);
  out.write(reinterpret_cast<const char*>(&triangles), 4);
  char record[50] = {};  // normals are left 0: readers recompute them
  for (std::size_t i = 0; i < soup.size(); i += 3) {
    std::memcpy(record + 12, soup[i].data(), 12);
    std::memcpy(record + 24, soup[i + 1].data(), 12);
    std::memcpy(record + 36, soup[i + 2].data(), 12);
    out.write(record, 50);
  }
}

// One vertex attribute of a GLB primitive: its name and floats per vertex.
struct Attribute {
  const char* name;
  int components;
  const std::vector<float>* values;
};

// A GLB being put together: its accessors over the views of one binary chunk.
struct GlbParts {
  rovuvirod::bench::GlbFile glb;
  nlohmann::json accessors = nlohmann::json::array();
  std::size_t add_view(const void* data, std::size_t bytes) { return glb.add_view(data, bytes); }
  // A primitive of the given vertex attributes (POSITION first) and, unless
  // `indices` is empty, 32-bit indices.
  nlohmann::json primitive(const std::vector<Attribute>& attributes,
                           const std::vector<std::uint32_t>& indices) {
    nlohmann::json primitive = {{"attributes", nlohmann::json::object()}};
    for (const Attribute& a : attributes) {
      const std::size_t count = a.values->size() / std::size_t(a.components);
      nlohmann::json accessor = {{"bufferView", add_view(a.values->data(), a.values->size() * 4)},
                                 {"componentType", 5126},
                                 {"count", count},
                                 {"type", a.components == 3 ? "VEC3" : "VEC2"}};
      if (std::string_view(a.name) == "POSITION") {
        float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
        for (std::size_t i = 0; i < a.values->size(); ++i)
          lo[i % 3] = std::min(lo[i % 3], (*a.values)[i]), hi[i % 3] = std::max(hi[i % 3], (*a.values)[i]);
        accessor["min"] = {lo[0], lo[1], lo[2]};
        accessor["max"] = {hi[0], hi[1], hi[2]};
      }
      accessors.push_back(accessor);
      primitive["attributes"][a.name] = accessors.size() - 1;
    }
    if (!indices.empty()) {
      accessors.push_back({{"bufferView", add_view(indices.data(), indices.size() * 4)},
                           {"componentType", 5125},
                           {"count", indices.size()},
                           {"type", "SCALAR"}});
      primitive["indices"] = accessors.size() - 1;
    }
    return primitive;
  }
  // The document with the accessors, in its container.
  void write(const fs::path& path, nlohmann::json doc) const {
    doc["accessors"] = accessors;
    glb.write(std::move(doc), path);
  }
};

// A GLB of one primitive; with `png`, a material whose base colour is that
// image, embedded.
void write_glb(const fs::path& path, const std::vector<Attribute>& attributes,
               const std::vector<std::uint32_t>& indices, const std::string& png = {}) {
  GlbParts parts;
  nlohmann::json primitive = parts.primitive(attributes, indices);
  nlohmann::json doc = {{"asset", {{"version", "2.0"}}},
                        {"meshes", {{{"primitives", {primitive}}}}},
                        {"nodes", {{{"mesh", 0}}}},
                        {"scenes", {{{"nodes", {0}}}}},
                        {"scene", 0}};
  if (!png.empty()) {
    doc["images"] = {{{"bufferView", parts.add_view(png.data(), png.size())}, {"mimeType", "image/png"}}};
    doc["textures"] = {{{"source", 0}}};
    doc["materials"] = {{{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}}};
    doc["meshes"][0]["primitives"][0]["material"] = 0;
  }
  parts.write(path, std::move(doc));
}

// A set-dressing kit: `props` small closed props (vases, posts, pots: a
// profile turned about its axis, 6 to 16 segments and 5 to 12 rings, 48 to
// 352 triangles, 165 on average), each its own mesh with NORMAL and
// TEXCOORD_0 and one of `materials` plain materials, each placed by its own
// node on a floor grid. What production scenes are made of.
void write_kit_glb(const fs::path& path, int props, int materials) {
  GlbParts parts;
  nlohmann::json meshes = nlohmann::json::array(), nodes = nlohmann::json::array(),
                 roots = nlohmann::json::array(), mats = nlohmann::json::array();
  for (int m = 0; m < materials; ++m)
    mats.push_back({{"name", "paint" + std::to_string(m)},
                    {"pbrMetallicRoughness",
                     {{"baseColorFactor", {0.2 + 0.6 * (m % 7) / 6.0, 0.3 + 0.5 * (m % 5) / 4.0, 0.4, 1.0}},
                      {"roughnessFactor", 0.3 + 0.6 * (m % 3) / 2.0}}}});
  const int columns = int(std::ceil(std::sqrt(double(props))));
  for (int i = 0; i < props; ++i) {
    const int segments = 6 + (i * 7) % 11, rings = 5 + (i * 3) % 8;
    const double scale = 0.2 + 0.8 * ((i * 37) % 101) / 100.0, lobes = 1 + i % 4;
    // Profile: radius over height, a pole at each end.
    auto radius = [&](double v) { return std::sin(M_PI * v) * (0.6 + 0.3 * std::sin(lobes * M_PI * v)); };
    std::vector<float> positions, normals, uvs;
    for (int r = 0; r <= rings; ++r)
      for (int s = 0; s <= segments; ++s) {
        const double v = double(r) / rings, a = 2 * M_PI * s / segments;
        const double rad = radius(v), h = 2 * v - 1;
        const double dv = 1e-4, slope = (radius(std::min(v + dv, 1.0)) - radius(std::max(v - dv, 0.0))) /
                                        (std::min(v + dv, 1.0) - std::max(v - dv, 0.0)) / 2;
        double n[3] = {std::cos(a), -slope, std::sin(a)};
        if (r == 0 || r == rings) n[0] = 0, n[1] = r == 0 ? -1 : 1, n[2] = 0;
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        positions.insert(positions.end(), {float(scale * rad * std::cos(a)), float(scale * h),
                                           float(scale * rad * std::sin(a))});
        normals.insert(normals.end(), {float(n[0] / len), float(n[1] / len), float(n[2] / len)});
        uvs.insert(uvs.end(), {float(double(s) / segments), float(v)});
      }
    std::vector<std::uint32_t> indices;
    auto at = [&](int r, int s) { return std::uint32_t(r * (segments + 1) + s); };
    for (int r = 0; r < rings; ++r)
      for (int s = 0; s < segments; ++s) {
        if (r > 0) indices.insert(indices.end(), {at(r, s), at(r + 1, s), at(r, s + 1)});
        if (r + 1 < rings) indices.insert(indices.end(), {at(r, s + 1), at(r + 1, s), at(r + 1, s + 1)});
      }
    nlohmann::json primitive = parts.primitive(
        {{"POSITION", 3, &positions}, {"NORMAL", 3, &normals}, {"TEXCOORD_0", 2, &uvs}}, indices);
    primitive["material"] = i % materials;
    meshes.push_back({{"name", "prop" + std::to_string(i)}, {"primitives", {primitive}}});
    nodes.push_back({{"name", "prop" + std::to_string(i)},
                     {"mesh", i},
                     {"translation", {2.0 * (i % columns), scale, 2.0 * (i / columns)}}});
    roots.push_back(i);
  }
  parts.write(path, {{"asset", {{"version", "2.0"}}},
                     {"materials", mats},
                     {"meshes", meshes},
                     {"nodes", nodes},
                     {"scenes", {{{"nodes", roots}}}},
                     {"scene", 0}});
}

// A plain GLB of positions only: the soup, or the welded mesh with indices.
void write_positions_glb(const fs::path& path, const Mesh& mesh, bool soup) {
  const std::vector<Point> points = soup ? mesh.soup() : mesh.points;
  std::vector<float> flat(points.size() * 3);
  std::memcpy(flat.data(), points.data(), flat.size() * 4);
  write_glb(path, {{"POSITION", 3, &flat}}, soup ? std::vector<std::uint32_t>() : mesh.indices);
}

// An RGB PNG of edge x edge pixels (no alpha, so that ours encodes a JPEG):
// colours from a few octaves of the terrain's noise, detailed like a
// photographed ground texture, compressed by zlib at its default level.
std::string terrain_png(int edge) {
  const auto t = rovuvirod::scene::test::fbm_terrain(edge - 1, 6, 1.0);
  std::string raw;
  raw.reserve(std::size_t(edge) * (3 * std::size_t(edge) + 1));
  for (int y = 0; y < edge; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < edge; ++x) {
      const float h = t.positions[3 * (std::size_t(y) * edge + x) + 2];
      const float g = std::clamp(0.5f + h, 0.0f, 1.0f);
      raw.push_back(char(std::uint8_t(60 + 120 * g)));
      raw.push_back(char(std::uint8_t(90 + 110 * g)));
      raw.push_back(char(std::uint8_t(40 + 60 * (1 - g))));
    }
  }
  uLongf packed_size = compressBound(uLong(raw.size()));
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
            uLong(raw.size()), Z_DEFAULT_COMPRESSION);
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  auto chunk = [&](const char* type, const std::string& data) {
    const std::uint32_t n = std::uint32_t(data.size());
    const char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    png.append(len, 4);
    const std::string body = std::string(type, 4) + data;
    png += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    const char c[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    png.append(c, 4);
  };
  const std::uint32_t e = std::uint32_t(edge);
  const char ihdr[13] = {char(e >> 24),
                         char(e >> 16),
                         char(e >> 8),
                         char(e),
                         char(e >> 24),
                         char(e >> 16),
                         char(e >> 8),
                         char(e),
                         8,
                         2,
                         0,
                         0,
                         0};  // 8-bit RGB
  chunk("IHDR", std::string(ihdr, 13));
  chunk("IDAT", packed);
  chunk("IEND", "");
  return png;
}

// One input: what ours reads (with its family), what gltfpack reads (none:
// ours only), the welded GLB of an STL input and the PNG of a textured one.
struct Input {
  std::string name, family;
  std::size_t triangles = 0;
  fs::path source, gltfpack_source, welded_glb, texture;
  // The budgets: a quarter of the triangles (and as many vertices), or
  // none that binds; a draw-call budget when set. gltfpack's flags say the
  // same to it (it joins meshes of one material by itself).
  bool full_budget = false;
  std::optional<std::uint64_t> draw_calls = std::nullopt;
  std::vector<std::string> gltfpack_flags = {"-si", "0.25", "-cc"};
};

// Writes `path` through `fn` unless it exists (inputs are kept between runs).
void write_once(const fs::path& path, const std::function<void(const fs::path&)>& fn) {
  if (fs::exists(path)) return;
  const fs::path part = path.string() + ".part";
  fn(part);
  fs::rename(part, path);
}

// Reads the files into the page cache, so that every contestant reads them from memory.
void warm(const Input& in) {
  rovuvirod::bench::read_into_page_cache({in.source, in.gltfpack_source, in.welded_glb, in.texture});
}

// A positions-only mesh as STL for ours and, with `with_glb`, as GLB soup
// and welded GLB for gltfpack.
Input stl_input(const std::string& name, bool with_glb, const std::function<Mesh()>& make) {
  Input in{name,
           "stl",
           0,
           dir() / (name + ".stl"),
           with_glb ? dir() / (name + ".glb") : fs::path(),
           with_glb ? dir() / (name + ".welded.glb") : fs::path(),
           {}};
  std::optional<Mesh> mesh;
  auto get = [&]() -> const Mesh& {
    if (!mesh) mesh = make();
    return *mesh;
  };
  write_once(in.source, [&](const fs::path& p) { write_stl(p, get().soup()); });
  if (with_glb) {
    write_once(in.gltfpack_source, [&](const fs::path& p) { write_positions_glb(p, get(), true); });
    write_once(in.welded_glb, [&](const fs::path& p) { write_positions_glb(p, get(), false); });
  }
  std::ifstream f(in.source, std::ios::binary);
  std::uint32_t count = 0;
  f.seekg(80);
  f.read(reinterpret_cast<char*>(&count), 4);
  in.triangles = count;
  warm(in);
  return in;
}

// The fBm terrain of `cells` x `cells` quads as GLB (NORMAL, TEXCOORD_0),
// with the PNG of `texture_edge` pixels as base colour unless it is 0.
Input terrain_input(const std::string& name, int cells, int texture_edge) {
  Input in{name, "gltf", 2 * std::size_t(cells) * cells, dir() / (name + ".glb"), {}, {}, {}};
  in.gltfpack_source = in.source;
  if (texture_edge > 0) in.texture = dir() / ("texture_" + std::to_string(texture_edge) + ".png");
  if (!in.texture.empty())
    write_once(in.texture,
               [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << terrain_png(texture_edge); });
  write_once(in.source, [&](const fs::path& p) {
    const auto t = rovuvirod::scene::test::fbm_terrain(cells);
    std::string png;
    if (!in.texture.empty()) {
      std::ifstream f(in.texture, std::ios::binary);
      png.assign(std::istreambuf_iterator<char>(f), {});
    }
    write_glb(p, {{"POSITION", 3, &t.positions}, {"NORMAL", 3, &t.normals}, {"TEXCOORD_0", 2, &t.uvs}},
              t.indices, png);
  });
  warm(in);
  return in;
}

// The kit of `props` props and `materials` materials as GLB, shared by
// its rows (each row its own budgets); read by both sides.
Input kit_input(const std::string& name, int props, int materials) {
  const fs::path source = dir() / ("kit_" + std::to_string(props) + ".glb");
  write_once(source, [&](const fs::path& p) { write_kit_glb(p, props, materials); });
  std::ifstream f(source, std::ios::binary);
  std::uint32_t head[5] = {};
  f.read(reinterpret_cast<char*>(head), sizeof head);
  std::string json(head[3], '\0');
  f.read(json.data(), std::streamsize(json.size()));
  const auto doc = nlohmann::json::parse(json);
  std::size_t triangles = 0;
  for (const auto& mesh : doc["meshes"])
    for (const auto& prim : mesh["primitives"])
      triangles += doc["accessors"][prim["indices"].get<int>()]["count"].get<std::size_t>() / 3;
  Input in{name, "gltf", triangles, source, source, {}, {}};
  warm(in);
  return in;
}

// The flat-shaded FBX of `meshes` grids of `side` x `side` quads: ours only
// (gltfpack reads no FBX), for the reduce phase's time per triangle beside
// the torus's.
Input faceted_fbx_input(const std::string& name, int meshes, int side) {
  Input in{name, "fbx", 2 * std::size_t(meshes) * side * side, dir() / (name + ".fbx"), {}, {}, {}};
  write_once(in.source,
             [&](const fs::path& p) { rovuvirod::bench::fbx_files::make_faceted_fbx(p, meshes, side); });
  warm(in);
  return in;
}

// One contestant's rounds on one input.
struct Tally {
  Series wall, cpu, peak_mb;
  Series reduce_ms;  // ours: the reduce phase of each round
  double glb_mb = 0;
  std::uint64_t triangles_out = 0;
  std::string phases;  // ours: the phase times of the fastest round
  double best = INFINITY;
};

bool g_failed = false;

// Our converter (or the baseline build) on the input; false when it fails.
bool run_converter(const std::string& exe, const std::string& tag, const Input& in, Tally& tally) {
  const fs::path job = dir() / (in.name + ".job.json"), out = dir() / (tag + "." + in.name + ".glb"),
                 report = dir() / (tag + "." + in.name + ".report.json"), log = dir() / (tag + ".log");
  const std::uint64_t budget =
      in.full_budget ? std::uint64_t{1} << 40 : std::max<std::size_t>(in.triangles / 4, 1);
  std::ofstream(job, std::ios::binary) << rovuvirod::bench::device_job(
      in.family, in.source.filename().string(), budget, 2147483648, in.draw_calls);
  const ChildRun run = run_child({exe}, {{0, job, O_RDONLY},
                                         {1, report, O_WRONLY | O_CREAT | O_TRUNC},
                                         {2, log, O_WRONLY | O_CREAT | O_TRUNC},
                                         {3, in.source, O_RDONLY},
                                         {4, out, O_WRONLY | O_CREAT | O_TRUNC}});
  std::ifstream rf(report);
  const auto doc = nlohmann::json::parse(rf, nullptr, false);
  const std::string outcome = doc.is_discarded() ? "" : doc.value("outcome", "");
  // A reduced scene is "partial": the simplification is an approximation.
  if (!run.ok || (outcome != "ok" && outcome != "partial")) {
    std::fprintf(stderr, "%s failed on %s (outcome \"%s\"), see %s\n", exe.c_str(), in.name.c_str(),
                 outcome.c_str(), log.c_str());
    return false;
  }
  tally.wall.add(run.wall), tally.cpu.add(run.cpu), tally.peak_mb.add(run.peak_mb);
  tally.glb_mb = double(fs::file_size(out)) / 1e6;
  tally.triangles_out = doc["counts"]["after"]["triangles"].get<std::uint64_t>();
  for (const auto& p : doc["timings"]["phases"])
    if (p["phase"] == "reduce") tally.reduce_ms.add(p["ms"].get<double>());
  if (run.wall < tally.best) {
    tally.best = run.wall;
    tally.phases.clear();
    for (const auto& p : doc["timings"]["phases"])
      tally.phases += " " + p["phase"].get<std::string>() + " " + std::to_string(int(p["ms"].get<double>()));
  }
  return true;
}

// The triangle count of a GLB's meshes, from its index accessors.
std::uint64_t glb_triangles(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint32_t head[5] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  std::string json(head[3], '\0');
  in.read(json.data(), std::streamsize(json.size()));
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded()) return 0;
  std::uint64_t triangles = 0;
  for (const auto& mesh : doc.value("meshes", nlohmann::json::array()))
    for (const auto& prim : mesh["primitives"])
      if (prim.contains("indices"))
        triangles += doc["accessors"][prim["indices"].get<int>()]["count"].get<std::uint64_t>() / 3;
  return triangles;
}

// gltfpack on what it reads of the input (or the welded mesh of an STL
// input); for a textured input `vips thumbnail` then fits the PNG as ours
// does, its times added and the larger peak kept.
bool run_gltfpack(const Input& in, bool welded, Tally& tally) {
  const fs::path source = welded ? in.welded_glb : in.gltfpack_source;
  if (source.empty()) return true;  // not a contestant on this input
  const fs::path out = dir() / (std::string(welded ? "gltfpack_welded." : "gltfpack.") + in.name + ".glb");
  std::vector<std::string> args = {"gltfpack"};
  args.insert(args.end(), in.gltfpack_flags.begin(), in.gltfpack_flags.end());
  args.insert(args.end(), {"-i", source.string(), "-o", out.string()});
  ChildRun run = run_child(args);
  if (!run.ok) return false;
  tally.glb_mb = double(fs::file_size(out)) / 1e6;
  tally.triangles_out = glb_triangles(out);
  if (!in.texture.empty()) {
    const fs::path jpeg = dir() / ("vips." + in.name + ".jpg");
    const ChildRun vips = run_child({"vips", "thumbnail", in.texture.string(),
                                     jpeg.string() + "[Q=90,subsample-mode=off]", "2048", "--size", "down"});
    if (!vips.ok) return false;
    run.wall += vips.wall, run.cpu += vips.cpu, run.peak_mb = std::max(run.peak_mb, vips.peak_mb);
  }
  tally.wall.add(run.wall), tally.cpu.add(run.cpu), tally.peak_mb.add(run.peak_mb);
  return true;
}

void print_tally(const std::string& name, const Tally& t) {
  if (t.wall.empty()) return;
  std::printf("  %-30s %8.3f %8.3f %8.3f %8.3f %9.1f %8.2f %10llu\n", name.c_str(), t.wall.min(),
              t.wall.median(), t.cpu.min(), t.cpu.median(), t.peak_mb.max(), t.glb_mb,
              static_cast<unsigned long long>(t.triangles_out));
}

struct Contestant {
  std::string name;
  std::function<bool(const Input&, Tally&)> run;
};

struct Size {
  explicit Size(Input in) : input(std::move(in)) {}
  Input input;
  std::map<std::string, Tally> tallies;
  // ours / the contestant, round by round
  std::map<std::string, Series> wall_ratio, cpu_ratio, peak_ratio;
};

// Whether ROVUVIROD_BENCH_INPUTS (names, comma-separated) keeps the input.
bool wanted(const std::string& name) {
  const char* list = std::getenv("ROVUVIROD_BENCH_INPUTS");
  if (!list || !*list) return true;
  std::stringstream names(list);
  for (std::string n; std::getline(names, n, ',');)
    if (n == name) return true;
  return false;
}

void run_all(benchmark::State& state) {
  const std::string ours = "rovuvirod-scene";
  std::vector<Contestant> contestants;
  for (const auto& build : rovuvirod::bench::converter_builds(ROVUVIROD_SCENE_EXE))
    contestants.push_back({build.name, [build](const Input& in, Tally& t) {
                             return run_converter(build.exe, build.tag, in, t);
                           }});
  const bool vips = rovuvirod::bench::have_program("vips");
  if (rovuvirod::bench::have_program("gltfpack")) {
    contestants.push_back(
        {"gltfpack (+ vips)", [](const Input& in, Tally& t) { return run_gltfpack(in, false, t); }});
    contestants.push_back(
        {"gltfpack, welded input", [](const Input& in, Tally& t) { return run_gltfpack(in, true, t); }});
  }
  const int rounds = smoke() ? 1 : rovuvirod::bench::rounds(5);
  std::vector<Size> sizes;
  auto add = [&](const std::string& name, auto&& make) {
    if (wanted(name)) sizes.emplace_back(make(name));
  };
  auto torus_of = [](int rings, int sides) {
    return
        [=](const std::string& name) { return stl_input(name, true, [=] { return torus(rings, sides); }); };
  };
  auto terrain_of = [](int cells, int texture) {
    return [=](const std::string& name) { return terrain_input(name, cells, texture); };
  };
  // The kit's rows: a quarter of its triangles; the same with 200 draw
  // calls; every triangle with 200 draw calls.
  auto kit_of = [](int props, int materials, bool full, std::optional<std::uint64_t> draw_calls) {
    return [=](const std::string& name) {
      Input in = kit_input(name, props, materials);
      in.full_budget = full;
      in.draw_calls = draw_calls;
      if (full) in.gltfpack_flags = {"-cc"};
      return in;
    };
  };
  auto fbx_of = [](int meshes, int side) {
    return [=](const std::string& name) { return faceted_fbx_input(name, meshes, side); };
  };
  if (smoke()) {
    add("smoke_torus_4k", torus_of(64, 32));
    add("smoke_torus_16k", torus_of(128, 64));
    add("smoke_terrain_4k", terrain_of(48, 0));
    if (vips) add("smoke_terrain_4k_png", terrain_of(48, 256));
    add("smoke_kit_quarter", kit_of(50, 4, false, std::nullopt));
    add("smoke_fbx_faceted", fbx_of(2, 16));
  } else {
    add("torus_1m", torus_of(1000, 500));
    add("torus_4m", torus_of(2000, 1000));
    add("terrain_1m", terrain_of(707, 0));
    add("terrain_4m", terrain_of(1414, 0));
    // Textured only where vips can do the texture work beside gltfpack.
    if (vips) {
      add("terrain_1m_png4k", terrain_of(707, 4096));
      add("terrain_4m_png4k", terrain_of(1414, 4096));
    }
    add("kit_quarter", kit_of(5000, 200, false, std::nullopt));
    add("kit_quarter_200dc", kit_of(5000, 200, false, 200));
    add("kit_full_200dc", kit_of(5000, 200, true, 200));
    // 8 meshes of 168,200 triangles: 1.35M triangles, a vertex a corner.
    add("fbx_faceted_1.35m", fbx_of(8, 290));
  }
  add("room_12", [](const std::string& name) { return stl_input(name, false, room); });

  const rovuvirod::bench::LoadAverages load_start = rovuvirod::bench::load_averages();
  for (auto _ : state) {
    const double start = rovuvirod::bench::now_seconds();
    for (int round = 0; round < rounds; ++round)
      for (Size& s : sizes) {
        // The order turns every round, so that no contestant always runs
        // right after the same other one.
        for (std::size_t i = 0; i < contestants.size(); ++i) {
          const Contestant& c = contestants[(i + std::size_t(round)) % contestants.size()];
          if (!c.run(s.input, s.tallies[c.name])) {
            std::fprintf(stderr, "%s failed on %s\n", c.name.c_str(), s.input.name.c_str());
            if (c.name == ours) g_failed = true;
            state.SkipWithError("a contestant failed");
            return;
          }
        }
        const Tally& mine = s.tallies[ours];
        for (const auto& [name, t] : s.tallies)
          if (name != ours && t.wall.values.size() == mine.wall.values.size()) {
            s.wall_ratio[name].add(mine.wall.values.back() / t.wall.values.back());
            s.cpu_ratio[name].add(mine.cpu.values.back() / t.cpu.values.back());
            s.peak_ratio[name].add(mine.peak_mb.values.back() / t.peak_mb.values.back());
          }
      }
    state.SetIterationTime(rovuvirod::bench::now_seconds() - start);
  }

  const rovuvirod::bench::LoadAverages load = rovuvirod::bench::load_averages();
  cpu_set_t allowed;
  const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  std::printf(
      "\n%d paired rounds on %d CPUs (pin with taskset); device recipe; load averages at the start %.1f %.1f "
      "%.1f, at the end %.1f %.1f %.1f\n",
      rounds, cpus, load_start.one, load_start.five, load_start.fifteen, load.one, load.five, load.fifteen);
  for (Size& s : sizes) {
    std::string flags;
    for (const std::string& f : s.input.gltfpack_flags) flags += " " + f;
    std::printf(
        "%s: %zu triangles%s; ours: %s%s; gltfpack%s\n", s.input.name.c_str(), s.input.triangles,
        s.input.texture.empty() ? "" : ", a PNG base colour",
        s.input.full_budget ? "no binding triangle budget" : "a quarter of the triangles",
        s.input.draw_calls ? (", " + std::to_string(*s.input.draw_calls) + " draw calls").c_str() : "",
        flags.c_str());
    std::printf("  %-30s %8s %8s %8s %8s %9s %8s %10s\n", "run (seconds)", "wall min", "median", "cpu min",
                "median", "peak MB", "GLB MB", "triangles");
    for (const Contestant& c : contestants) print_tally(c.name, s.tallies[c.name]);
    auto spread = [](const Series& r) {
      char text[64];
      std::snprintf(text, sizeof text, "%.3f/%.3f/%.3f", r.min(), r.median(), r.max());
      return std::string(text);
    };
    for (const auto& [name, r] : s.wall_ratio)
      std::printf("  ours / %-23s min/median/max: wall %s, cpu %s, peak %s\n", name.c_str(),
                  spread(r).c_str(), spread(s.cpu_ratio[name]).c_str(), spread(s.peak_ratio[name]).c_str());
    if (const auto t = s.tallies.find(ours); t != s.tallies.end() && !t->second.reduce_ms.empty())
      std::printf("  ours: reduce phase median %.0f ms, %.3f us per input triangle\n",
                  t->second.reduce_ms.median(),
                  1000 * t->second.reduce_ms.median() / double(s.input.triangles));
    for (const auto& [name, t] : s.tallies)
      if (!t.phases.empty())
        std::printf("  %s phases (ms, fastest round):%s\n", name.c_str(), t.phases.c_str());
  }
  // Time per triangle of the larger torus over the smaller one's (median wall).
  auto find = [&](const std::string& name) -> const Size* {
    for (const Size& s : sizes)
      if (s.input.name == name) return &s;
    return nullptr;
  };
  const Size* small = find(smoke() ? "smoke_torus_4k" : "torus_1m");
  const Size* large = find(smoke() ? "smoke_torus_16k" : "torus_4m");
  // The faceted FBX's reduce phase per input triangle over the larger
  // torus's (medians); the goal is at most 1.5.
  const Size* fbx = find(smoke() ? "smoke_fbx_faceted" : "fbx_faceted_1.35m");
  if (fbx && large) {
    const Series &f = fbx->tallies.at(ours).reduce_ms, &t = large->tallies.at(ours).reduce_ms;
    if (!f.empty() && !t.empty())
      std::printf(
          "reduce per input triangle, %s over %s: %.3f\n", fbx->input.name.c_str(), large->input.name.c_str(),
          (f.median() / double(fbx->input.triangles)) / (t.median() / double(large->input.triangles)));
  }
  if (!small || !large) return;
  std::printf("time per triangle, %s over %s:", large->input.name.c_str(), small->input.name.c_str());
  for (const Contestant& c : contestants) {
    const auto a = small->tallies.find(c.name), b = large->tallies.find(c.name);
    if (a == small->tallies.end() || b == large->tallies.end() || a->second.wall.empty() ||
        b->second.wall.empty())
      continue;
    std::printf(" %s %.3f;", c.name.c_str(),
                (b->second.wall.median() / double(large->input.triangles)) /
                    (a->second.wall.median() / double(small->input.triangles)));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  return rovuvirod::bench::paired_rounds_main(argc, argv, "scene_e2e/paired_rounds", run_all, g_failed);
}
