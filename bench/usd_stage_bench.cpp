// The scene converter's USD decode phase on text stages of many prims, each
// family at two sizes so that fixed costs cancel: the figures are the
// difference of the two runs divided by the difference of their counts.
// Render recipe, budgets above the input so nothing is reduced; each run is
// a child process (wait4 gives its CPU time and resident peak) and the
// report gives the decode phase's time and heap peak.
//
// Families (goal in brackets, on the median):
//   prims      Xform prims, each holding a Mesh (a cube): per composed prim
//              [20 us, 2 KB];
//   refs       Xform prims that reference one asset (an Xform over a cube
//              Mesh), plain and with instanceable = true: per composed prim
//              [20 us, 2 KB; the instanced stage no slower than the plain];
//   samples    time samples of one xform's translate: per sample [200 ns];
//   overs      empty root `over` specs beside one mesh: per spec [5 us,
//              0.5 KB];
//   cap        Xform+Mesh prims past the 400,000-prim cap: the refusal's
//              wall time less the time the prims family gives for walking
//              400,000 prims (its per-prim decode time and its fixed costs)
//              [1 s].
// Rounds run every input once, the order turning; ROVUVIROD_BENCH_ROUNDS
// sets them (7), ROVUVIROD_BENCH_FAMILIES=<names, comma-separated> keeps
// only those families, ROVUVIROD_SCENE_BASELINE=<another rovuvirod-scene>
// measures that one instead (before and after a change). Pin to one idle core (taskset) for figures that
// decide a goal. Files are written once under ./usd_stage_bench (small
// stages under ROVUVIROD_BENCH_SMOKE=1).
//
// Measured on the shared 15-core machine under load (load average 12.2 /
// 13.9 / 16.7; 7 rounds, each run pinned to one core; decode time median
// with min, heap bytes from the decode phase's peak, CPU of the whole
// process), 2026-12-27:
//   family          decode us (min)   heap B   cpu us
//   prims           149.5 (114.8)      5559     184.3   per composed prim
//   refs            124.4  (95.5)      4560     150.0   per composed prim
//   refs_instanced  106.7  (91.1)      4164     114.8   per composed prim
//   samples         1310 ns (896 ns)    148    1339 ns  per time sample
//   overs            37.0  (28.4)      1854      35.4   per over spec
//   instanced / plain 0.86; past the cap: refused 57.8 s wall, at the time
//   walking 400,000 prims takes (-1.4 s after the cap).
// With plain numbers (time samples, numeric arrays) read from the text past
// the token stream, 2026-12-28, three alternating rounds of this converter
// and the one before (load average 38 / 39 / 32, each run pinned to one
// shared core; medians): samples 1058 ns decode, 657 ns cpu per sample
// (before: 2243 ns, 1295 ns), 148 B; prims 405 us decode, 240 us cpu per
// composed prim (before: 344 us, 244 us: no change beyond the noise),
// 5583 B. On a quieter machine (load 19) one run of each: 337 ns per sample
// against 816 ns.
// With numbers read in one pass, plain values moved without a call, the
// sample list shared with the converter (no copy per read), a long list
// sized once from its text and the bracket screen sixteen bytes a step,
// 2026-12-28, nine alternating rounds of this converter and the one
// before, each run pinned to one shared core (load average 18.9 / 16.9 /
// 13.8; medians): samples 128 ns decode per sample (min 117), 83 B (before:
// 344 ns, min 299; 148 B). prims: 112 us per composed prim against 112 us
// before (no change beyond the noise).
// Goals met: the instanced one, the cap's and the samples one; not the others.
// The same converter before this benchmark's changes, 3 rounds (load 27.9 /
// 28.6 / 22.5): prims 294 us (141), 6807 B, 195 us cpu; refs 368 us, 5080 B;
// instanced 595 us, 4798 B, 211 us cpu (1.62 of plain); samples 1700 ns,
// 458 B; overs 106 us, 1950 B, 37 us cpu. The machine was too busy for the
// decode times to decide a goal; the heap figures do not depend on load.
// With derived paths written straight into their record, the activity
// answers keeping the entry met last, no "instanceable" read for prims
// without arcs of their own, no property-type pass over a single spec and
// no specifier read for a child whose flags rule out a class, 2026-12-28,
// 5 rounds of this converter then 5 of the one before (load average 4.6 /
// 6.1 / 8.9, then 5.0 / 5.5 / 8.0; each run pinned to one shared core;
// decode medians, cpu of the whole process):
//   family          decode us (before)   heap B (before)   cpu us (before)
//   prims           106.8 (126.5)         5583 (5583)      128.7 (146.3)
//   refs             91.8  (91.9)         4584 (4584)      111.0 (109.7)
//   refs_instanced   79.2  (88.1)         4188 (4188)       86.5  (95.5)
//   overs            26.2  (31.1)         1854 (1854)       26.5  (31.4)
//   instanced / plain 0.86 (0.96). The per-prim and per-over goals are not
//   met: the cost stays spread over path-keyed look-ups and allocation.
// With the layer's specs side by side behind an open-addressed index, the
// parser filling that store directly (no second map), short name lists
// scanned, registered type names kept as static tokens and field lists
// sized once, 2026-12-28, 5 rounds of this converter (pinned to core 0)
// beside 5 of the one before (core 1) at the same time (load average 13.6
// / 11.7 / 10.5 and 12.3 / 11.8 / 10.7; decode medians with min, cpu of
// the whole process):
//   family          decode us (before)        heap B (before)   cpu us (before)
//   prims            83.0  (72.6) (117.8)      5215 (5583)       99.6 (137.7)
//   refs             76.4  (72.5)  (96.1)      4459 (4584)       91.8 (117.7)
//   refs_instanced   75.6  (66.7)  (83.0)      3967 (4188)       80.5  (91.8)
//   overs            22.3  (18.8)  (28.8)      1825 (1854)       22.6  (29.0)
//   samples          166 ns (95) (130 ns, 77)    83   (83)       188 ns (157)
//   instanced / plain 0.99 (0.86); past the cap: refused after 33.7 s wall
//   (47.8 s), 0.73 s after the cap by this benchmark's estimate (0.99 s).
//   Time samples stay within the noise of this load (1,000,000 samples:
//   median 181.5 ms against 160.2, min 145.2 against 142.9). The per-prim
//   and per-over goals are still not met; the rest lies in composition.
// The same, with the index store skipping the forgetting of a prim filed
// for the first time, on a machine at rest (load average 0.5 / 2.5 / 4.3),
// 3 rounds pinned to one core, 2026-12-28: prims 76.0 us (min 58.2), refs
// 82.5, refs_instanced 76.2 (0.92 of plain), overs 21.1 us (min 19.9);
// heap 5215 / 4459 / 3967 / 1825 B; past the cap refused 1.00 s after it
// (31.2 s wall). Against the converter before this round, 3 rounds
// alternating on one core under load 2 to 6: prims 82 against 133 us,
// overs 22.6 against 30.2 us (medians).
// With prims that no arc reaches indexed directly, the index store's
// per-prim tables kept by slot, activity answers in an open-addressed
// table, a child listing and a primvar's reads each in one composed read,
// shorter path records and hash-tagged name lists, 2026-12-28, 5 rounds of
// this converter (core 0) beside 5 of the one before (core 2) at the same
// time (load average 0.7 / 2.5 / 5.0; decode medians with min, heap,
// cpu of the whole process):
//   family          decode us (before)        heap B (before)   cpu us (before)
//   prims            93.8  (90.9) (118.7)      5012 (5215)      118.7 (139.7)
//   refs            106.0  (93.7) (125.2)      4272 (4459)      135.4 (147.6)
//   refs_instanced  102.2  (88.5) (109.0)      3355 (3967)      112.7 (119.4)
//   overs            21.0  (18.1)  (37.1)      1234 (1825)       21.4  (37.6)
//   instanced / plain 0.96 (0.87); 1.07 in an earlier run beside another
//   benchmark, 0.87 alternating the two stages on one core. Time samples:
//   1,000,000 samples alternating the two converters on one core, decode
//   median 281 ms against 288. The converter before ran 1.5 to 1.8 times
//   slower here than at rest in the round before (two runs at once on a
//   slower machine), so only the pairs compare.
// With a prim's reads, its child listing and a mesh's reads each run in one
// composed access, binding resolved through the nearest prim that binds,
// the index cache's path tables flat by slot, index entries without inline
// error sets and paths hashed in one pass, 2026-12-28, 5 rounds of this
// converter (core 0) beside 5 of the one before (core 2) at the same time
// (load average 0.9 / 3.2 / 6.4 at the start, about 2 at the end; decode
// medians with min, heap, cpu of the whole process):
//   family          decode us (before)        heap B (before)   cpu us (before)
//   prims            67.7  (55.6)  (92.3)      4881 (5012)       83.0 (114.1)
//   refs             78.1  (57.9)  (98.8)      4116 (4272)       98.2 (122.0)
//   refs_instanced   68.6  (50.0)  (79.2)      3295 (3355)       76.3  (85.2)
//   overs             9.9   (6.3)  (17.8)      1087 (1234)       10.2  (18.0)
//   instanced / plain 0.88 (0.80); past the cap: refused after 27.9 s wall
//   (37.2 s), 0.89 s after the cap by this benchmark's estimate (0.63 s).
//   Time samples: 226 ns against 132 ns here, but 5 alternating rounds of
//   both stages on one core give 228 against 245 ns (median of the pairs'
//   differences): no change beyond the noise.
// With a mesh's topology and a prim's visibility and purpose each read in
// one composed access, child listings that take their parent's flags, child
// names screened without copies, denser activity answers, names kept as
// views of the layer text and spec fields named by tokens, 2026-12-28, 5
// rounds of this converter (core 11) beside 5 of the one before (core 12)
// at the same time (load average 5 to 8; decode medians with min, heap, cpu
// of the whole process):
//   family          decode us (before)        heap B (before)   cpu us (before)
//   prims            62.8  (49.3)  (69.1)      4614 (4881)       85.7  (86.9)
//   refs             61.8  (54.9)  (66.4)      4009 (4116)       78.1  (85.0)
//   refs_instanced   51.4  (46.5)  (67.9)      3186 (3295)       57.7  (73.7)
//   overs             7.6   (5.3)   (9.4)       992 (1087)        7.7   (9.6)
//   instanced / plain 0.83 (1.02); time samples 126 ns (131); past the cap:
//   refused after 23.5 s wall (25.1 s), 1839 MB resident (1958).
// With overlays answering an unedited spec's fields in one look-up, a
// lexer that sets tokens in place and matches keywords by first byte, a
// prim's type and activity from what its listing kept, names-only
// property listings for binding, xformOpOrder read with visibility and
// purpose, capped path-table chunks and prim stacks shared as one counted
// block, 2026-12-28, 5 rounds of this converter (core 2) beside 5 of the
// one before (core 3) at the same time (load average 8; decode medians with
// min, heap, cpu of the whole process):
//   family          decode us (before)        heap B (before)   cpu us (before)
//   prims            51.1  (41.3)  (52.1)      4275 (4614)       67.1  (66.1)
//   refs             51.7  (47.0)  (53.5)      3763 (4009)       66.6  (69.9)
//   refs_instanced   46.9  (39.1)  (45.2)      3037 (3186)       53.4  (50.4)
//   overs             5.0   (4.6)   (5.1)       791  (992)        5.1   (5.2)
//   instanced / plain 0.91 (0.85); time samples 121 ns (120); past the cap:
//   refused after 16.5 s wall (20.5 s), 1740 MB resident (1839). Under
//   callgrind the decode phase runs 9 to 10% fewer instructions per composed
//   prim and 7% fewer per over spec than the build before. Resident peaks of
//   the larger stages: prims 396 MB (368), refs 387 (376), instanced 246
//   (257), overs 341 (419): the heap falls on every stage, but the prims
//   and refs stages' resident peak rises with where the heap's free space
//   lies.
// With one token per distinct text of a layer, plain lists sized once from
// their text, smaller scene nodes and listed children, the node list grown
// by what earlier siblings made, primvars that nothing authors answered
// from their schema, prim stacks shared among the last few built, derived
// layer stacks kept by slot, node records behind one-pointer handles and
// type information read from one mapping, 2026-12-28, 5 rounds of this
// converter (core 2) beside 5 of the one before (core 3) at the same time
// (load average 0.3 to 4; decode medians with min, heap, cpu of the whole
// process):
//   family          decode us (min) (before)  heap B (before)   cpu us (before)
//   prims            43.8  (38.0)  (37.5)      3612 (4275)       62.0  (53.2)
//   refs             49.2  (40.7)  (50.3)      3120 (3763)       66.1  (64.2)
//   refs_instanced   38.0  (36.6)  (41.8)      2309 (3037)       43.1  (47.2)
//   overs             5.0   (3.8)   (4.9)       770  (791)        5.1   (5.0)
//   instanced / plain 0.77 (0.83); time samples 117 ns (114); past the cap:
//   refused after 16.4 s wall (17.1 s), 1519 MB resident (1740). The
//   per-prim times are differences of two stages and move with the smaller
//   one: the larger prims stage decodes in 3,489 ms against 3,439 (min 3,088
//   against 3,239), so the time is the same within noise. Resident peaks of
//   the larger stages: prims 345 MB (396), refs 338 (387), instanced 192
//   (246), overs 333 (341).
// With property specs kept by their prim and name, children listed as paths
// and flags, roots chosen by their listed flags, no instance-proxy reads
// below prims with no instance above, prototype mapping and activity
// answers short-cut, cheaper path scans and a prim's property order read
// with its listing, 2026-12-28, 5 rounds of this converter (core 2) beside
// 5 of the one before (core 3) at the same time (load average 1 to 7):
//   family          decode us (min) (before)  heap B (before)   cpu us (before)
//   prims            41.4  (34.3)  (44.5)      3406 (3612)       58.1  (57.6)
//   refs             48.2  (45.7)  (48.8)      3057 (3120)       64.2  (65.6)
//   refs_instanced   44.4  (31.3)  (40.8)      2245 (2309)       49.6  (45.9)
//   overs             4.8   (4.4)   (5.4)       700  (770)        5.0   (5.5)
//   instanced / plain 0.92 (0.83); time samples 127 ns (125); past the cap:
//   refused after 16.7 s wall (17.9 s), 0.17 s after the cap, 1428 MB
//   resident (1519). The larger stages decode in: prims 3,336 ms (3,456),
//   refs 3,726 (3,970), instanced 3,320 (3,323), overs 1,769 (2,052).
//   Resident peaks: prims 360 MB (345), refs 348 (338), instanced 193
//   (192), overs 291 (333): the heap falls, the prims and refs stages'
//   resident peak rises with where the heap's free space lies.
// Again after a spec's field kept its name's number in its value's spare
// bytes (32 B a field, 48 before), map functions shared their pairs, prim
// graphs and path tables lost a word or two a slot, a prim's one derived
// layer stack was held inline, an anchored asset path was kept by layer and
// text, the walk took the drawable probe's listing of the root and the
// type information cache lost its node per prim, 2026-12-28, 5 rounds of
// this converter (core 2) beside 5 of the one before (core 3) at the same
// time (load average 8 to 11, a build running on other cores):
//   family          decode us (min) (before)  heap B (before)   cpu us (before)
//   prims            36.0  (32.8)  (38.3)      3099 (3406)       48.7  (52.6)
//   refs             45.0  (40.3)  (43.1)      2734 (3057)       59.2  (57.2)
//   refs_instanced   38.6  (35.5)  (37.3)      2039 (2245)       44.7  (42.2)
//   overs             4.3   (4.1)   (4.3)       656  (700)        4.3   (4.4)
//   instanced / plain 0.86 (0.86); time samples 123 ns (123); past the cap:
//   refused after 16.3 s wall (15.6 s), 1309 MB resident (1428); the
//   estimate of the time at the cap moves with the prims family's rate
//   under this load (1.85 s after it here, 0.32 s for the build before; a
//   second pair of runs, under more load, decoded the cap stage in 20.3 s
//   against 21.6 s). The larger stages decode in: prims 2,886 ms (2,967),
//   refs 3,505 (3,390), instanced 2,972 (2,978), overs 1,610 (1,691).
//   Resident peaks: prims 335 MB (360), refs 318 (348), instanced 175
//   (192), overs 273 (290).
// Again after a spec's fields went into one counted block whose address
// also holds the spec's type (one word a spec), scene nodes shrank to 144 B
// (names inline, references in 32 bits, the rare members boxed), property
// paths of names known at compile time skipped the name check, the text
// reader took plain tuples and "[]" type names straight from the text, pcp
// looked arc fields up once per layer and shared one array template, and a
// mesh's points came in its topology's composed read, 2026-12-29, 5 rounds
// of this converter (core 11) beside 5 of the one before (core 12) at the
// same time (load average 2.9 / 5.1 / 8.4, the e2e benchmark on two other
// cores):
//   family          decode us (min) (before)  heap B (before)   cpu us (before)
//   prims            43.3  (40.0)  (40.5)      2883 (3099)       55.4  (55.2)
//   refs             45.2  (40.3)  (49.1)      2580 (2734)       54.9  (64.7)
//   refs_instanced   36.2  (23.1)  (36.7)      1892 (2039)       38.4  (41.5)
//   overs             4.5   (3.1)   (4.5)       629  (656)        4.5   (4.6)
//   instanced / plain 0.80 (0.75); time samples 123 ns (122); past the cap:
//   refused after 16.0 s wall (15.8 s), 1.08 s before the time walking
//   400,000 prims takes (0.48 s), 1221 MB resident (1310). The larger
//   stages decode in: prims 3,262 ms (3,178), refs 3,473 (3,834), instanced
//   2,805 (3,072), overs 1,713 (1,726). The per-prim times are within the
//   noise of the pair (a second pair: prims 41.3 against 41.0 us, refs 45.4
//   against 45.8, instanced 40.4 against 35.1); callgrind on the smaller
//   stages counts 3.6% (prims), 4.9% (refs) and 4.7% (instanced) fewer
//   instructions in the decode phase, 8 to 10% fewer in the whole run. The
//   heap figures are exact.
// Again after the root layer's text was freed once parsed (the decode
// phase owns the source's bytes), text-layer specs with equal plain fields
// shared one field block, index entries, map functions and the type
// information cache shrank, the mesh table went flat and the material
// binding cache kept only the prims that bind, 2026-12-29, 5 rounds of this
// converter (core 2) beside 5 of the one before (core 3) at the same time
// (load average 6.1 / 6.6 / 7.6, the sanitizer build and suite on other
// cores):
//   family          decode us (min) (before)  heap B (before)   cpu us (before)
//   prims            39.9  (21.3)  (39.8)      1847 (2883)       48.3  (49.3)
//   refs             37.8  (35.0)  (40.4)      1731 (2580)       50.5  (49.1)
//   refs_instanced   39.9  (30.9)  (33.0)      1121 (1892)       42.5  (35.3)
//   overs             4.2   (3.6)   (4.1)       522  (629)        4.3   (4.2)
//   instanced / plain 1.06 (0.82) in this pair, within its noise: callgrind
//   counts 154.4K decode instructions a prim instanced against 164.1K plain
//   (0.94; 0.94 before), and 1.7% (prims), 2.3% (refs) and 2.0% (instanced)
//   fewer in the decode phase of the smaller stages than the build before.
//   Time samples 119 ns (122), 72 B (83). Past the cap: refused after
//   15.1 s wall (16.1 s), 0.71 s before the time walking 400,000 prims
//   takes (0.19 s after it), 783 MB resident (1221). The larger stages
//   decode in: prims 2,983 ms (3,123), refs 3,024 (3,254), instanced 3,031
//   (2,809), overs 1,632 (1,682); resident peaks prims 255 MB (288), refs
//   261 (295), instanced 122 (160), overs 223 (263). The heap figures are
//   exact: the 2 KB goal is met in the three families, the 0.5 KB one for
//   overs not yet, and the 20 us one in none.
// After activity answers went to 8 bytes, listed children took the root
// layer's path records, binding names were listed within their namespace and
// paths of two texts were written straight into their records, 2026-12-29,
// two runs of 5 rounds of this converter beside 5 of the one before at the
// same time on two other cores (load average 4.9 / 7.2 and 4.2 / 4.9, with
// other benchmarks on other cores):
//   family          decode us (before)         heap B (before)
//   prims            32.3 36.4  (32.7 35.1)     1779 (1847)
//   refs             36.3 37.3  (37.7 36.6)     1695 (1731)
//   refs_instanced   36.3 30.3  (31.9 33.9)     1085 (1121)
//   overs             4.0  4.3   (4.1  4.2)      455  (522)
//   The timed figures move more between runs than between builds; callgrind
//   counts 4.9% (prims0), 6.6% (refs0), 5.3% (instanced0) and 2.9% (overs0)
//   fewer instructions in the whole run than the build before, with the same
//   GLBs. Instanced / plain 1.00 and 0.81 (0.85, 0.93). Time samples 112 and
//   116 ns (120, 122). Past the cap: refused 1.33 s after and 0.03 s before
//   the time walking 400,000 prims takes (0.68 and 1.32 s after), 756 MB
//   resident (784). The heap figures are exact: the 2 KB and 0.5 KB goals are
//   met; the 20 us one is not.
// After the text reader looked declared types up once and read short lists
// into buffers, prim status and child names came from one look-up of a
// spec, and unauthored attributes answered from their prim's site,
// 2026-12-29, 5 rounds of this converter on one core beside 5 of the one
// before on another at the same time (load average 4.1 to 5.9):
//   family          decode us (before)   heap B (before)
//   prims            29.7  (32.6)         1779 (1779)
//   refs             33.0  (41.4)         1695 (1695)
//   refs_instanced   32.0  (29.4)         1122 (1085)
//   overs             3.78  (3.76)         455  (455)
//   Callgrind counts 14.2% (prims0), 10.8% (refs0), 13.7% (instanced0) and
//   12.7% (overs0) fewer instructions in the whole run, with the same GLBs;
//   the timed figures move more between rounds than that. An instance keeps
//   its mapping to itself (37 B a composed prim). Instanced / plain 0.97
//   (0.71). Time samples 99.9 ns (104.6). Past the cap: refused 0.52 s after
//   the time walking 400,000 prims takes (0.10 s before), 756 MB resident.
//   The 2 KB and 0.5 KB goals are met; the 20 us one is not.
// After a stage kept what prim definitions decide (unauthored fallbacks,
// declared fields) and its last few type keys, a mesh's child listing
// served the walk, the unauthored check's spec look-ups served the read
// after it and the text reader checked a path's names once, 2026-12-29, 5
// rounds of this converter on one core beside 5 of the one before on
// another at the same time (load average 3.4 to 6.5):
//   family          decode us (min) (before)   heap B (before)
//   prims            25.7  (17.7)  (26.8)       1779 (1779)
//   refs             29.1  (21.8)  (30.3)       1695 (1695)
//   refs_instanced   23.8  (23.0)  (24.9)       1122 (1122)
//   overs             3.17  (3.02) (3.10)        455  (455)
//   Callgrind counts 5.9% (prims0), 4.9% (refs0), 5.1% (instanced0) and
//   2.0% (samples0) fewer instructions in the whole run, with the same
//   GLBs. Instanced / plain 0.82 (0.82). Time samples 86.8 ns (89.1). Past
//   the cap: refused 0.24 s after the time walking 400,000 prims takes
//   (0.46 s), 756 MB resident. The 2 KB and 0.5 KB goals are met; the 20 us
//   one is not.
// Again after transform ops were read in their prim's visibility read, a
// filled prim index was looked up once and a binding resolution found a
// parent it had read by its text, 2026-12-30, 5 rounds beside 5 of the
// build before at the same time, the CI run of a clean clone on other
// cores (load average 6 to 9):
//   family          decode us (min) (before)   heap B (before)
//   prims            25.2  (20.8)  (28.6)       1779 (1779)
//   refs             30.7  (24.4)  (30.4)       1695 (1695)
//   refs_instanced   25.0  (23.7)  (25.5)       1122 (1122)
//   overs             3.56  (3.23) (3.33)        455  (455)
//   Callgrind counts 1.5% (prims0), 1.2% (refs0) and 1.9% (instanced0)
//   fewer instructions than the build before, with the same GLBs; under
//   this load the timed medians move more than that. Instanced / plain 0.81
//   (0.84); past the cap: refused 0.77 s after the time walking 400,000
//   prims takes (0.16 s). The 20 us goal is not met.
// After a property path's name came without its prim path, a composition
// read handed out its layers without a count each, the bracket screen took
// 32 bytes a step, a namespace's declared attributes were kept with the
// stage's definition answers and JSON sixteenths were written from their
// digits, 2026-12-30, 5 rounds beside 5 of the build before at the same
// time (load averages 0.9 to 7.0):
//   family          decode us (min) (before)   heap B (before)
//   prims            25.3  (24.5)  (26.8)       1779 (1779)
//   refs             29.4  (28.2)  (30.8)       1695 (1695)
//   refs_instanced   24.1  (22.8)  (26.2)       1122 (1122)
//   overs             3.34 (3.10) (3.28)        455  (455)
//   Callgrind counts 5.1% (prims0), 4.6% (refs0), 1.3% (instanced0) and
//   2.5% (samples0) fewer instructions in the whole run, with the same
//   GLBs. Instanced / plain 0.82 (0.85). Time samples 92.9 ns (98.3). Past
//   the cap: refused 0.40 s after the time walking 400,000 prims takes
//   (-0.09 s), 756 MB resident. The 20 us goal is not met.
// Again after the text reader tagged names by an inline word hash,
// 2026-12-30, 5 rounds beside 5 of the build before (load averages 2.9 to
// 4.4): prims 25.8 us (26.8), refs 28.6 (27.9), refs_instanced 25.2 (24.2),
// overs 3.55 (3.35), time samples 86.7 ns (84.8); instanced / plain 0.88.
// Callgrind counts 0.4% (prims0), 0.2% (refs0, instanced0) fewer
// instructions, with the same GLBs: less than the timed rounds move.
// After numbers in lists and time samples were read up to their closing
// bracket, matrix products took the identity as the other matrix where
// that is bit for bit the same, composed read bodies were passed by
// reference, an indexed prim outside instances was read through its own
// entry, path hashes read their pieces in place and an attribute's
// existence came from its kept site, 2026-12-30, 5 rounds beside 5 of the
// build at the day's start at the same time (load averages 2.9 to 5.1):
//   family          decode us (min) (before)   heap B (before)
//   prims            22.8  (21.6)  (24.1)       1779 (1779)
//   refs             27.1  (26.1)  (27.3)       1695 (1695)
//   refs_instanced   22.4  (21.4)  (23.2)       1122 (1122)
//   overs             3.27 (3.07) (3.27)        455  (455)
//   Callgrind counts 5.6% (prims0), 4.5% (refs0), 4.4% (instanced0), 11.7%
//   (samples0) and 0.4% (overs0) fewer instructions, with the same GLBs.
//   Instanced / plain 0.83 (0.85). Time samples 67.5 ns (84.5). Past the
//   cap: refused 0.70 s after the time walking 400,000 prims takes (0.50 s).
//   The 20 us goal is not met.
// After field names and keywords were found through tables homed by their
// bytes, a property of a composed read's prim took the prim's site, values
// were built where they are kept, arc fields were tested by key, integer
// lists were copied once and reference paths repeated in the text were
// reused, 2026-12-30, 5 rounds beside 5 of the build at the day's start at
// the same time (load averages 2.5 to 6.9):
//   family          decode us (min) (before)   heap B (before)
//   prims            21.4  (20.5)  (23.1)       1779 (1779)
//   refs             24.9  (24.5)  (26.5)       1695 (1695)
//   refs_instanced   21.3  (19.9)  (22.8)       1122 (1122)
//   overs             3.25 (3.05) (3.10)        455  (455)
//   Callgrind counts 7.1% (prims0), 8.6% (refs0), 7.5% (instanced0) and
//   0.8% (overs0) fewer instructions, with the same GLBs. Instanced / plain
//   0.86 (0.86). Time samples 64.9 ns (67.0). Past the cap: refused 0.30 s
//   after the time walking 400,000 prims takes (0.50 s). The 20 us goal is
//   not met.
// After child listings skipped the prototype mapping outside instances,
// prims waiting in a step for the layers the prim before them waits for
// asked for them without being built, prim stacks were sized once or
// shared, attribute reads lent the prim's type information and path hashes
// folded short pieces in place, 2026-12-30, 5 rounds beside 5 of the build
// before at the same time (load averages 3.2 to 5.4):
//   family          decode us (min) (before)   heap B (before)
//   prims            19.6  (19.1)  (21.4)       1779 (1779)
//   refs             22.7  (21.0)  (24.0)       1695 (1695)
//   refs_instanced   19.3  (18.0)  (20.4)       1122 (1122)
//   overs             3.06 (2.78) (3.05)        455  (455)
//   Callgrind counts 3.0% (prims0), 8.1% (refs0), 9.4% (instanced0) and
//   8.2% (overs0) fewer instructions, with the same GLBs. Instanced / plain
//   0.85 (0.85). Time samples 64.0 ns (62.6). Past the cap: refused 0.55 s
//   after the time walking 400,000 prims takes (0.10 s). The 20 us goal is
//   met on the prims and instanced stages, not on refs.
// After a prim's active and specifier were read in one walk over its specs
// and its primvars and normals in one composed read, 2026-12-30, 5 rounds
// beside 5 of the build before the third round at the same time (load
// averages 1.2 to 3.4):
//   family          decode us (min) (before)   heap B (before)
//   prims            19.5  (18.7)  (20.3)       1779 (1779)
//   refs             22.3  (21.3)  (24.2)       1695 (1695)
//   refs_instanced   17.9  (16.8)  (20.3)       1122 (1122)
//   overs             2.52 (2.45) (2.95)        455  (455)
//   Callgrind counts 1.8% (prims0), 1.7% (refs0), 1.4% (instanced0) and
//   8.6% (overs0) fewer instructions than after the third round, with the
//   same GLBs. Instanced / plain 0.80 (0.84). Time samples 68.4 ns (64.2),
//   unchanged in instructions. Past the cap: refused 0.41 s after the time
//   walking 400,000 prims takes (0.37 s). The 20 us goal is met on the prims
//   and instanced stages, not on refs.
// After layer look-ups answered a name no spec holds from a bit per name,
// reference arcs and prim stacks were built from the indexer's one scan, a
// prim's type and variants were read within its visibility's read and the
// text reader shared repeated values, 2026-12-30, 5 rounds beside 5 of the
// build before the fifth round at the same time (load averages 1.8 to 4.2):
//   family          decode us (min) (before)   heap B (before)
//   prims            20.0  (19.8)  (22.2)       1779 (1779)
//   refs             22.7  (20.6)  (25.6)       1695 (1695)
//   refs_instanced   19.4  (19.0)  (20.6)       1122 (1122)
//   overs             3.13 (3.02) (2.96)        455  (455)
//   Callgrind counts 3.7% (prims0), 8.4% (refs0) and 8.5% (instanced0)
//   fewer instructions and 0.1% more on overs0, with the same GLBs.
//   Instanced / plain 0.86 (0.80). Time samples 71.5 ns (65.3), unchanged in
//   instructions. Past the cap: refused 0.52 s after the time walking
//   400,000 prims takes (0.35 s). Both builds ran about a tenth slower than
//   in the rounds before. The 20 us goal is met on the instanced stage; in
//   these rounds' medians not on prims (20.0) nor on refs.
// After the converter's libraries were built at -O3, the unauthored test of
// a plain property answered from its prim's kept site, a child graph's sites
// copied with room for its arc, the indexer's task heaps kept from prim to
// prim and the text reader tried the field list a site took last, 2026-12-30,
// 5 rounds beside 5 of the build before the sixth round at the same time
// (load averages 1.9 to 4.5):
//   family          decode us (min) (before)   heap B (before)
//   prims            18.0  (17.6)  (19.2)       1779 (1779)
//   refs             20.7  (20.4)  (21.5)       1695 (1695)
//   refs_instanced   16.8  (16.5)  (18.2)       1122 (1122)
//   overs             2.57 (2.47) (2.91)        455  (455)
//   Callgrind counts 3.4% (prims0), 4.2% (refs0), 4.6% (instanced0), 5.3%
//   (overs0) and 15.5% (samples0) fewer instructions, with the same GLBs.
//   Instanced / plain 0.81 (0.85). Time samples 67.1 ns (67.1). Past the
//   cap: refused 0.41 s after the time walking 400,000 prims takes (0.19 s).
//   The 20 us goal is met on the prims and instanced stages, not on refs.
// After property reads by the prim and the name (the primvars listed by
// name too), a prim's type name read in one pass over its specs, whether a
// prim's parent is active kept with its answers, fewer allocations per
// composed prim and bindings not read while no layer lists one, 2026-12-30,
// 7 rounds beside 7 of the build before the seventh round at the same time
// (load averages 1.6 to 4.8):
//   family          decode us (min) (before)   heap B (before)
//   prims            17.4  (16.9)  (19.6)       1779 (1779)
//   refs             17.8  (16.3)  (20.9)       1607 (1695)
//   refs_instanced   16.7  (14.0)  (18.7)       1094 (1122)
//   overs             2.75 (2.11) (2.77)        455  (455)
//   Callgrind counts 5.9% (prims0), 7.4% (refs0), 7.6% (instanced0) and
//   0.2% (overs0) fewer instructions, samples0 unchanged, with the same
//   GLBs. Instanced / plain 0.94 (0.89). Time samples 70.7 ns (71.1). Past
//   the cap: refused 0.69 s after the time walking 400,000 prims takes
//   (0.57 s). The 20 us goal is met on every stage.
// After a round on the mesh simplifier and the scene walks that left the
// USD reader as it was, 2026-12-30, 7 rounds beside 7 of the build before
// the eighth round at the same time (load averages 2.6 to 3.2):
//   family          decode us (min) (before)   heap B (before)
//   prims            17.0  (16.1)  (17.5)       1779 (1779)
//   refs             17.8  (16.7)  (18.1)       1607 (1607)
//   refs_instanced   15.5  (14.8)  (15.6)       1094 (1094)
//   overs             2.63 (2.28) (2.57)        455  (455)
//   Callgrind counts 0.3% (prims0, refs0) fewer instructions, the other
//   stages within 0.03%, with the same GLBs. Instanced / plain 0.87 (0.86).
//   Time samples 66.3 ns (64.2). Past the cap: refused 0.26 s after the
//   time walking 400,000 prims takes (0.04 s). Every goal is met.
// After a round on the mesh simplifier, the glTF reader and the GLB writer
// that left the USD reader as it was (its documents are written by the same
// JSON writer, now without a second copy of their text), 2026-12-30, 7
// rounds beside 7 of the build before the ninth round at the same time
// (load averages 3.1 to 5.2):
//   family          decode us (min) (before)   heap B (before)
//   prims            16.7  (15.4)  (16.1)       1779 (1779)
//   refs             17.4  (15.7)  (17.1)       1607 (1607)
//   refs_instanced   14.7  (13.8)  (14.9)       1094 (1094)
//   overs             2.32 (2.19) (2.34)        455  (455)
//   Callgrind counts 1.1% (prims0, refs0) and 0.3% (instanced0) fewer
//   instructions, overs0 and samples0 within 0.01%, with the same GLBs.
//   Instanced / plain 0.84 (0.87). Time samples 61.6 ns (63.5). Past the
//   cap: refused 0.08 s after the time walking 400,000 prims takes
//   (0.29 s). Every goal is met.
// After a tenth round on the mesh simplifier and the allocator that left
// the USD reader as it was, 2026-12-30, 7 rounds beside 7 of the build
// before the tenth round at the same time (load averages 2.6 to 4.1):
//   family          decode us (min) (before)   heap B (before)
//   prims            16.9  (15.9)  (17.3)       1779 (1779)
//   refs             17.2  (15.9)  (17.4)       1607 (1607)
//   refs_instanced   16.0  (14.3)  (15.6)       1094 (1094)
//   overs             2.69 (2.50) (2.61)        455  (455)
//   Callgrind counts within 0.02% on every stage, with the same GLBs.
//   Instanced / plain 0.93 (0.90). Time samples 68.2 ns (63.4). Past the
//   cap: refused 0.43 s after the time walking 400,000 prims takes
//   (0.32 s). Every goal is met.
// After an eleventh round that left the USD reader as it was but for the
// random bytes of its hash keys, now the kernel's (the converter loads no
// crypto library), 2026-12-31, 7 rounds beside 7 of the build before the
// round at the same time (load averages 3.5 to 4.6):
//   family          decode us (min) (before)   heap B (before)
//   prims            16.2  (16.0)  (16.6)       1779 (1779)
//   refs             17.3  (16.3)  (17.1)       1607 (1607)
//   refs_instanced   15.0  (14.5)  (15.7)       1094 (1094)
//   overs             2.44 (2.34) (2.57)        455  (455)
//   Callgrind counts 0.6% (prims0, refs0), 0.7% (instanced0), 1.2%
//   (overs0) and 4.6% (samples0) fewer instructions, the start-up's, with
//   the same GLBs. Instanced / plain 0.87 (0.91). Time samples 62.7 ns
//   (64.7). Past the cap: refused 0.40 s after the time walking 400,000
//   prims takes (0.19 s). Every goal is met.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "scene_job.h"
#include "timed_runs.h"

namespace {

namespace fs = std::filesystem;
namespace bench = rovuvirod::bench;

const fs::path& dir() {
  static const fs::path d = bench::work_dir("usd_stage_bench");
  return d;
}

constexpr std::uint64_t kPrimCap = 400'000;

const char* const kCube = R"(        def Mesh "M"
        {
            int[] faceVertexCounts = [4, 4, 4, 4, 4, 4]
            int[] faceVertexIndices = [0, 1, 3, 2, 2, 3, 5, 4, 4, 5, 7, 6, 6, 7, 1, 0, 1, 7, 5, 3, 6, 0, 2, 4]
            point3f[] points = [(-0.5, -0.5, 0.5), (0.5, -0.5, 0.5), (-0.5, 0.5, 0.5), (0.5, 0.5, 0.5), (-0.5, 0.5, -0.5), (0.5, 0.5, -0.5), (-0.5, -0.5, -0.5), (0.5, -0.5, -0.5)]
            uniform token subdivisionScheme = "none"
        }
)";

std::string header() {
  return "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n";
}

std::string translate(std::uint64_t i) {
  return "        double3 xformOp:translate = (" + std::to_string(i % 1000) + ", " +
         std::to_string(i / 1000) + ", 0)\n        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n";
}

// `n` Xform prims with a cube Mesh each: 2n + 1 composed prims.
std::string xform_meshes(std::uint64_t n) {
  std::string s = header() + "def Xform \"World\"\n{\n";
  for (std::uint64_t i = 0; i < n; ++i)
    s += "    def Xform \"X" + std::to_string(i) + "\"\n    {\n" + translate(i) + kCube + "    }\n";
  return s + "}\n";
}

// `n` Xform prims referencing the asset: 2n + 1 composed prims.
std::string references(std::uint64_t n, bool instanceable) {
  std::string s = header() + "def Xform \"World\"\n{\n";
  for (std::uint64_t i = 0; i < n; ++i)
    s += "    def Xform \"X" + std::to_string(i) + "\" (\n" +
         (instanceable ? "        instanceable = true\n" : "") +
         "        references = @asset.usda@</Asset>\n    )\n    {\n" + translate(i) + "    }\n";
  return s + "}\n";
}

std::string asset() {
  return "#usda 1.0\n(\n    defaultPrim = \"Asset\"\n)\ndef Xform \"Asset\"\n{\n" + std::string(kCube) +
         "}\n";
}

// One xform with `n` samples of its translate, over a cube.
std::string samples(std::uint64_t n) {
  std::string s = header() + "def Xform \"World\"\n{\n    double3 xformOp:translate.timeSamples = {\n";
  for (std::uint64_t i = 0; i < n; ++i)
    s += "        " + std::to_string(i) + ": (" + std::to_string(i % 977) + ", 0, 0),\n";
  return s + "    }\n    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n" + kCube + "}\n";
}

// One Xform over a cube, then `n` empty root overs.
std::string overs(std::uint64_t n) {
  std::string s = header() + "def Xform \"World\"\n{\n" + kCube + "}\n";
  for (std::uint64_t i = 0; i < n; ++i) s += "over \"O" + std::to_string(i) + "\"\n{\n}\n";
  return s;
}

struct Input {
  std::string family{}, name{};
  std::uint64_t count = 0;  // prims, samples or specs the figures divide by
  bool refused = false;     // the stage passes the prim cap
  std::vector<std::string> layers{};
};

struct Figures {
  bench::Series wall, cpu, rss_mb, decode_ms, decode_mb;
};

std::string job(const Input& in) {
  nlohmann::ordered_json deps = nlohmann::json::array();
  for (std::size_t i = 0; i < in.layers.size(); ++i)
    deps.push_back({{"slot", 5 + i}, {"role", "layer"}, {"reference", "./" + in.layers[i]}});
  return bench::render_job("usd", in.name, 100'000'000, std::move(deps));
}

bool g_failed = false;

// One run; false when the outcome is not the expected one.
bool run(const Input& in, Figures& f) {
  const fs::path base = dir() / in.name;
  std::vector<bench::ChildFile> files = {{0, base.string() + ".job.json", O_RDONLY},
                                         {1, base.string() + ".report.json", O_WRONLY | O_CREAT | O_TRUNC},
                                         {2, base.string() + ".log", O_WRONLY | O_CREAT | O_TRUNC},
                                         {3, base, O_RDONLY},
                                         {4, base.string() + ".out.glb", O_WRONLY | O_CREAT | O_TRUNC}};
  for (std::size_t i = 0; i < in.layers.size(); ++i)
    files.emplace_back(int(5 + i), dir() / in.layers[i], O_RDONLY);
  const char* other = std::getenv("ROVUVIROD_SCENE_BASELINE");
  const bench::ChildRun child =
      bench::run_child({other != nullptr && *other ? other : ROVUVIROD_SCENE_EXE}, files);
  std::ifstream report(base.string() + ".report.json");
  const auto doc = nlohmann::json::parse(report, nullptr, false);
  const std::string outcome = doc.is_discarded() ? "" : doc.value("outcome", "");
  // A long clip is resampled: "partial".
  const bool expected =
      in.refused ? outcome == "declined" : child.ok && (outcome == "ok" || outcome == "partial");
  if (!expected) {
    std::fprintf(stderr, "%s: outcome \"%s\"\n", in.name.c_str(), outcome.c_str());
    return false;
  }
  f.wall.add(child.wall);
  f.cpu.add(child.cpu);
  f.rss_mb.add(child.peak_mb);
  if (doc.contains("timings"))
    for (const auto& p : doc["timings"]["phases"])
      if (p["phase"] == "decode") {
        f.decode_ms.add(p["ms"].get<double>());
        f.decode_mb.add(p["peakBytes"].get<double>() / 1e6);
      }
  return true;
}

bool keep(const std::string& family) {
  const char* v = std::getenv("ROVUVIROD_BENCH_FAMILIES");
  if (v == nullptr || *v == 0) return true;
  const std::string list = std::string(",") + v + ",";
  return list.find("," + family + ",") != std::string::npos;
}

void write_once(const std::string& name, const std::string& text) {
  const fs::path p = dir() / name;
  if (fs::exists(p)) return;
  std::ofstream(p.string() + ".part", std::ios::binary) << text;
  fs::rename(p.string() + ".part", p);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool smoke = bench::smoke();
  const std::string tag = smoke ? "smoke_" : "";
  // Two sizes per family; the smoke run keeps the stages small and its cap
  // row refuses nothing (it only shows the family still converts).
  const std::uint64_t prims[2] = {smoke ? 200u : 10'000u, smoke ? 800u : 40'000u};
  const std::uint64_t refs[2] = {smoke ? 200u : 10'000u, smoke ? 800u : 40'000u};
  const std::uint64_t times[2] = {smoke ? 1'000u : 200'000u, smoke ? 4'000u : 1'000'000u};
  const std::uint64_t specs[2] = {smoke ? 1'000u : 100'000u, smoke ? 4'000u : 400'000u};
  const std::uint64_t past_cap = smoke ? 1'000u : kPrimCap / 2 + 25'000;  // 450,001 prims

  std::vector<Input> inputs;
  write_once("asset.usda", asset());
  for (int s = 0; s < 2; ++s) {
    const std::string k = std::to_string(s);
    if (keep("prims")) {
      inputs.push_back({"prims", tag + "prims" + k + ".usda", 2 * prims[s] + 1});
      write_once(inputs.back().name, xform_meshes(prims[s]));
    }
    if (keep("refs")) {
      for (const bool inst : {false, true}) {
        inputs.push_back({inst ? "refs_instanced" : "refs",
                          tag + (inst ? "instanced" : "refs") + k + ".usda",
                          2 * refs[s] + 1,
                          false,
                          {"asset.usda"}});
        write_once(inputs.back().name, references(refs[s], inst));
      }
    }
    if (keep("samples")) {
      inputs.push_back({"samples", tag + "samples" + k + ".usda", times[s]});
      write_once(inputs.back().name, samples(times[s]));
    }
    if (keep("overs")) {
      inputs.push_back({"overs", tag + "overs" + k + ".usda", specs[s]});
      write_once(inputs.back().name, overs(specs[s]));
    }
  }
  if (keep("cap") && keep("prims")) {
    inputs.push_back({"cap", tag + "cap.usda", 2 * past_cap + 1, !smoke});
    write_once(inputs.back().name, xform_meshes(past_cap));
  }
  for (const Input& in : inputs) std::ofstream(dir() / (in.name + ".job.json")) << job(in);

  std::map<std::string, Figures> figures;
  const int rounds = bench::rounds(smoke ? 1 : 7);
  int round = 0;
  bench::run_rounds("usd_stage/rounds", rounds, [&]() -> std::optional<double> {
    double round_wall = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const Input& in = inputs[(i + round) % inputs.size()];
      Figures& f = figures[in.name];
      if (!run(in, f)) {
        g_failed = true;
        return std::nullopt;
      }
      round_wall += f.wall.values.back();
    }
    ++round;
    return round_wall;
  });

  const bench::LoadAverages load = bench::load_averages();
  std::printf("\n%d rounds; load average %.1f %.1f %.1f\n", rounds, load.one, load.five, load.fifteen);
  std::printf("%-22s %9s %27s %20s %9s %9s\n", "input", "count", "decode ms min/med/max", "decode MB min/med",
              "cpu s med", "RSS MB");
  for (const Input& in : inputs) {
    const Figures& f = figures[in.name];
    std::printf("%-22s %9llu %8.1f %8.1f %8.1f %9.1f %9.1f %9.3f %9.1f\n", in.name.c_str(),
                static_cast<unsigned long long>(in.count), f.decode_ms.min(), f.decode_ms.median(),
                f.decode_ms.max(), f.decode_mb.min(), f.decode_mb.median(), f.cpu.median(),
                f.rss_mb.median());
  }

  // Per unit from the two sizes, round by round, then min / median / max.
  struct Row {
    std::string family, unit;
    double time_scale;  // from ms per unit to the unit printed
    const char* time_unit;
  };
  const Row rows[] = {{"prims", "composed prim", 1e3, "us"},
                      {"refs", "composed prim", 1e3, "us"},
                      {"refs_instanced", "composed prim", 1e3, "us"},
                      {"samples", "time sample", 1e6, "ns"},
                      {"overs", "over spec", 1e3, "us"}};
  std::printf("\n%-15s %-14s %26s %20s %22s\n", "family", "per", "decode time min/med/max",
              "decode heap B med", "cpu (whole) med");
  std::map<std::string, double> per_unit_ms, fixed_ms;
  for (const Row& row : rows) {
    std::vector<const Input*> pair;
    for (const Input& in : inputs)
      if (in.family == row.family) pair.push_back(&in);
    if (pair.size() != 2) continue;
    const Figures &a = figures[pair[0]->name], &b = figures[pair[1]->name];
    const double n = double(pair[1]->count - pair[0]->count);
    bench::Series t, heap, cpu;
    for (std::size_t r = 0; r < a.decode_ms.values.size() && r < b.decode_ms.values.size(); ++r) {
      t.add((b.decode_ms.values[r] - a.decode_ms.values[r]) / n);
      heap.add((b.decode_mb.values[r] - a.decode_mb.values[r]) * 1e6 / n);
      cpu.add((b.cpu.values[r] - a.cpu.values[r]) * 1e3 / n);
    }
    per_unit_ms[row.family] = t.median();
    fixed_ms[row.family] = a.decode_ms.median() - t.median() * double(pair[0]->count);
    std::printf("%-15s %-14s %7.3f %7.3f %7.3f %-3s %16.0f %18.3f %s\n", row.family.c_str(), row.unit.c_str(),
                t.min() * row.time_scale, t.median() * row.time_scale, t.max() * row.time_scale,
                row.time_unit, heap.median(), cpu.median() * row.time_scale, row.time_unit);
  }
  if (per_unit_ms.count("refs") && per_unit_ms.count("refs_instanced"))
    std::printf("instanced / plain decode per composed prim: %.2f (goal: at most 1)\n",
                per_unit_ms["refs_instanced"] / per_unit_ms["refs"]);
  for (const Input& in : inputs) {
    if (in.family != "cap" || !in.refused || !per_unit_ms.count("prims")) continue;
    const Figures& f = figures[in.name];
    const double reach_s = (fixed_ms["prims"] + per_unit_ms["prims"] * double(kPrimCap)) / 1e3;
    std::printf(
        "past the cap (%llu prims): refused after %.2f s wall (median; decode %.2f s), %.0f MB resident; "
        "walking %llu prims takes about %.2f s: %.2f s after the cap (goal: at most 1)\n",
        static_cast<unsigned long long>(in.count), f.wall.median(), f.decode_ms.median() / 1e3,
        f.rss_mb.median(), static_cast<unsigned long long>(kPrimCap), reach_s, f.wall.median() - reach_s);
  }
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
