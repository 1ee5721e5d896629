// The AAF object model and its stored form: byte layouts, the property
// stream decoder against damaged input, and whole files written, read back
// and damaged on disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "rovuvirod/platform/aaf/baseline.h"
#include "rovuvirod/platform/aaf/model.h"
#include "rovuvirod/platform/aaf/operations.h"
#include "rovuvirod/platform/file_faults.h"
#include "rovuvirod/testing/temp_dir.h"
#include "stored_form.h"

namespace rovuvirod::platform::aaf {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened comes back as an empty vector, not as an error, so a test notices a
// missing file when it compares the result with known content.
Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The three leading integer fields are stored low byte first, so 0x0D010101 becomes 01 01 01 0D
// and 0x3700 becomes 00 37. The eight trailing bytes keep the order in which they are written
// here.
TEST(AafIdentifiers, AuidAndMobIdKeepTheirStoredByteOrder) {
  const Auid id = make_auid(0x0D010101, 0x0101, 0x3700, {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x06, 0x01, 0x01});
  const auto b = id.bytes();
  EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0x01, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x00, 0x37, 0x06, 0x0E,
                                              0x2B, 0x34, 0x02, 0x06, 0x01, 0x01}));
  EXPECT_EQ(Auid::from_bytes(b), id);
  MobId mob;
  mob.label[0] = 0x06;
  mob.length = 0x13;
  mob.material = id;
  const auto m = mob.bytes();
  // The length byte sits at offset 12 and the material id starts at 16. Its first field is
  // little-endian there too: 0x01 at offset 16, the high byte 0x0D at 19.
  EXPECT_EQ(m[12], 0x13);
  EXPECT_EQ(m[16], 0x01);
  EXPECT_EQ(m[19], 0x0D);
  EXPECT_EQ(MobId::from_bytes(m), mob);
}

TEST(AafStoredForm, PropertyStreamRoundTripsAndRefusesDamage) {
  const Bytes a{1, 2, 3}, b{};
  const stored::StoredProperty props[] = {{0x4402, stored::kSfData, a}, {0x4403, stored::kSfStrongVector, b}};
  const Bytes stream = stored::encode_properties(props);
  // The header is four bytes: the byte-order mark 0x4C, a second fixed byte 0x20 and the property
  // count as a little-endian 16-bit number, here 2.
  EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 4), (Bytes{0x4C, 0x20, 0x02, 0x00}));
  auto decoded = stored::decode_properties(stream);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ((*decoded)[0].pid, 0x4402);
  EXPECT_EQ(Bytes((*decoded)[0].value.begin(), (*decoded)[0].value.end()), a);

  Bytes past_end = stream;
  // Six-byte entries (pid, form, size, two bytes each) follow the four-byte header, so offset 8 is
  // the low byte of the first entry's size.
  past_end[8] = 4;  // first value claims 4 bytes, the stream holds 3
  EXPECT_FALSE(stored::decode_properties(past_end));
  Bytes trailing = stream;
  trailing.push_back(0);
  EXPECT_FALSE(stored::decode_properties(trailing));
  Bytes big_endian = stream;
  big_endian[0] = 0x42;
  EXPECT_FALSE(stored::decode_properties(big_endian));
  // The stream has 19 bytes: 4 of header, two entries of 6 and 3 of value. Each shorter prefix,
  // from 0 to 18 bytes, has to be refused, including the last one, which lacks a single value
  // byte.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    EXPECT_FALSE(stored::decode_properties(std::span(stream.data(), cut))) << cut;
  }
}

// The pid is appended in lower-case hex without padding. A 16-character name such as
// CodecDefinitions stays whole, while the 18 characters of IdentificationList shrink to the first
// 8, a dash and the last 7, again 16.
TEST(AafStoredForm, CollectionNamesFitACompoundFileName) {
  EXPECT_EQ(stored::collection_name("Parameters", 0x0B03), "Parameters-b03");
  EXPECT_EQ(stored::collection_name("CodecDefinitions", 0x2607), "CodecDefinitions-2607");
  EXPECT_EQ(stored::collection_name("IdentificationList", 0x3B06), "Identifi-ionList-3b06");
  EXPECT_EQ(stored::element_name("Mobs-1901", 0x1A), "Mobs-1901{1a}");
  // This is the longest case: 16 characters of name, 5 for "-ffff" and 10 for "{ffffffff}" make
  // exactly 31, which with the terminator fills the 32 units of a directory entry's name.
  EXPECT_LE(
      stored::element_name(stored::collection_name("ComponentAttributeList", 0xFFFF), 0xFFFFFFFF).size(),
      31u);
}

TEST(AafStoredForm, IndexesAndNamesRefuseInconsistentCounts) {
  stored::StrongIndex index;
  index.key_pid = 0x4401;
  index.key_size = 2;
  // The local keys 0 and 5 leave a gap on purpose: the decoder has to return the stored key of an
  // entry, not its position, which would be 1 for the second one.
  index.entries = {{0, {1, 2}}, {5, {3, 4}}};
  const Bytes set = stored::encode_strong_index(index, true);
  auto back = stored::decode_strong_index(set, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries[1].local_key, 5u);
  EXPECT_EQ(back->entries[1].key, (Bytes{3, 4}));
  Bytes short_set(set.begin(), set.end() - 1);
  EXPECT_FALSE(stored::decode_strong_index(short_set, true));

  // 32 bytes hold two 16-byte keys, so a stored count of 2 agrees with the data, while a count of
  // 3 would need 48 bytes and is refused.
  stored::WeakIndex weak{2, 0x1B01, 16, Bytes(32, 7)};
  EXPECT_TRUE(stored::decode_weak_index(stored::encode_weak_index(weak, 2)));
  EXPECT_FALSE(stored::decode_weak_index(stored::encode_weak_index(weak, 3)));

  EXPECT_EQ(stored::decode_name(stored::encode_name("Header-2")), "Header-2");
  EXPECT_FALSE(stored::decode_name(Bytes{'H', 0}));             // no terminator
  EXPECT_FALSE(stored::decode_name(Bytes{'H', 0, 0, 0, 'x'}));  // odd length
  EXPECT_FALSE(stored::decode_name(Bytes{0, 0, 'H', 0}));       // bytes after the terminator

  // A path is a list of pids and the lists differ in length, so the round trip also shows that the
  // boundary between two paths survives.
  const std::vector<std::vector<std::uint16_t>> paths{{1, 3}, {2, 0x3B04, 0x2605}};
  EXPECT_EQ(stored::decode_referenced(stored::encode_referenced(paths)), paths);
  EXPECT_EQ(stored::target_of_path(paths[1]), RefTarget::data_defs);
}

TEST(AafModel, SystemErrorsReadAsTheStorageResultOfTheirWindowsCode) {
  const std::pair<int, Hr> cases[] = {
      {ENOENT, kFileNotFound},    {ENOTDIR, kPathNotFound},   {EACCES, kAccessDenied}, {EROFS, kAccessDenied},
      {ETXTBSY, kShareViolation}, {ENOSPC, kDiskFull},        {EDQUOT, kDiskFull},     {EIO, kReadFault},
      {ELOOP, kReadFault},        {ENAMETOOLONG, kReadFault}, {EPROTO, kReadFault},
  };
  // The last four rows expect the same value that is passed in as the second argument. Printing
  // the errno tells which row failed.
  for (auto [err, hr] : cases) EXPECT_EQ(hr_from_errno(err, kReadFault), hr) << err;
}

TEST(AafModel, ObjectsRefuseWhatTheirClassDoesNotDefine) {
  Dictionary dict;
  EXPECT_EQ(dict.create_instance(cls::kMob).error(), kWrongClass);  // abstract
  EXPECT_EQ(dict.create_instance(make_auid(1, 2, 3, {})).error(), kNoSuchObject);
  auto mob = dict.create_instance(cls::kMasterMob);
  ASSERT_TRUE(mob);
  // Two kinds of refusal: setting a property that the object's class lacks gives kBadProperty,
  // while an operation meant for another class gives kWrongClass.
  EXPECT_EQ((*mob)->set_u32(pid::kSequenceComponents, 1), kBadProperty);
  EXPECT_EQ(ops::set_length(**mob, 1), kWrongClass);
  EXPECT_TRUE((*mob)->is_a(cls::kMob));
  EXPECT_FALSE((*mob)->is_a(cls::kSourceMob));

  auto header = dict.create_instance(cls::kHeader);
  auto content = dict.create_instance(cls::kContentStorage);
  ASSERT_TRUE(header && content);
  // Mobs are kept in the content storage below the header, so a header built by hand needs one
  // before add_mob can be used on it.
  ASSERT_TRUE((*header)->set_strong(pid::kHeaderContent, std::move(*content)));
  MobId id;
  id.length = 0x13;
  ops::set_mob_id(**mob, id);
  auto twin = dict.create_instance(cls::kMasterMob);
  // Both mobs carry the same id, and it is this id, not the object, that makes the second add_mob
  // fail.
  ops::set_mob_id(**twin, id);
  EXPECT_TRUE(ops::add_mob(**header, std::move(*mob)));
  EXPECT_EQ(ops::add_mob(**header, std::move(*twin)).error(), kDuplicate);
}

// Appending a component adds its length to that of the sequence: 10 and then 5 give 15, with no
// separate call to update it. A negative length is refused before it could enter such a sum.
TEST(AafModel, SequenceLengthFollowsItsComponents) {
  Dictionary dict;
  auto seq = *dict.create_instance(cls::kSequence);
  for (std::int64_t len : {10, 5}) {
    auto filler = *dict.create_instance(cls::kFiller);
    ASSERT_EQ(ops::set_length(*filler, len), kOk);
    ASSERT_TRUE(ops::append_component(*seq, std::move(filler)));
  }
  EXPECT_EQ(seq->get_i64(pid::kComponentLength), 15);
  auto filler = *dict.create_instance(cls::kFiller);
  EXPECT_EQ(ops::set_length(*filler, -1), kBadSize);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// directory and the entry counts below are not disturbed by other tests.
class AafFileTest : public ::testing::Test {
 protected:
  // A file with one master mob (named, commented, with a registered attribute
  // list) and one picture slot, saved and put in place.
  std::filesystem::path write_sample() {
    auto path = dir_ / "sample.aaf";
    ProductInfo product{u"Maker", u"Product", std::nullopt, {}, std::nullopt, 1, 0, 0, 0, 0};
    auto file = File::create_new(path, product);
    EXPECT_TRUE(file);
    Dictionary& dict = (*file)->dictionary();
    // The pid of this property is handed out at registration, so the code below takes it from the
    // result, and a reader has to look it up again through kListId.
    auto reg = dict.register_optional_property(cls::kMob, kListId, u"MobAttributeList",
                                               type::kTaggedValueStrongReferenceVector);
    EXPECT_TRUE(reg);
    auto mob = *dict.create_instance(cls::kMasterMob);
    MobId id;
    id.length = 0x13;
    id.material.data1 = 7;
    ops::set_mob_id(*mob, id);
    ops::set_name(*mob, u"m\u00e9");
    EXPECT_EQ(ops::append_comment(dict, *mob, u"Note", u"hi"), kOk);
    auto tagged = *dict.create_instance(cls::kTaggedValue);
    // The value bytes are given in stored form: a four-byte little-endian integer, here 2, to
    // match the kInt32 type passed along with them.
    const std::uint8_t two[] = {2, 0, 0, 0};
    ops::initialize_tagged_value(*tagged, u"_VERSION", *dict.lookup_type(type::kInt32), two);
    std::vector<ObjectPtr> list;
    list.push_back(std::move(tagged));
    EXPECT_EQ(ops::put_object_list(*mob, **reg, std::move(list)), kOk);
    auto seq = *dict.create_instance(cls::kSequence);
    ops::set_data_def(*seq, *dict.lookup_def(RefTarget::data_defs, datadef::kPicture));
    // The 3 is the slot id under which the read-back test looks the slot up again.
    EXPECT_TRUE(ops::append_new_timeline_slot(dict, *mob, {25, 1}, std::move(seq), 3, u"V", 0));
    EXPECT_TRUE(ops::add_mob((*file)->header(), std::move(mob)));
    EXPECT_EQ((*file)->save(), kOk);
    EXPECT_FALSE(std::filesystem::exists(path));  // in place only when closed
    EXPECT_EQ((*file)->close(), kOk);
    return path;
  }

  // A new file at `path` holding `mobs` master mobs, saved, not yet closed.
  static HrResult<std::unique_ptr<File>> saved_file(const std::filesystem::path& path, int mobs) {
    auto file = File::create_new(path, ProductInfo{});
    if (!file) return file;
    for (int i = 0; i < mobs; ++i) {
      auto mob = *(*file)->dictionary().create_instance(cls::kMasterMob);
      MobId id;
      id.length = 0x13;
      // Each mob needs an id of its own, because add_mob refuses a second mob with the same one.
      id.material.data1 = static_cast<std::uint32_t>(i);
      ops::set_mob_id(*mob, id);
      if (!ops::add_mob((*file)->header(), std::move(mob))) return std::unexpected(kBadProperty);
    }
    // The error of a failed save is passed on unchanged, since the fault sweeps below compare the
    // outcome with whether a fault was injected.
    if (Hr hr = (*file)->save(); failed(hr)) return std::unexpected(hr);
    return file;
  }

  static std::size_t mobs_in(const std::filesystem::path& path) {
    auto back = File::open_read(path);
    // 999 marks a file that could not be opened. It matches none of the counts the tests expect,
    // so such a file fails the comparison instead of passing as an empty one.
    return back ? ops::mobs((*back)->header()).size() : size_t{999};
  }

  // Counts whatever lies in the directory, so a temporary file left behind shows up as one entry
  // too many.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_.path()), {}));
  }

  static constexpr Auid kListId =
      make_auid(0x60958183, 0x47B1, 0x11D4, {0xA0, 0x1C, 0x00, 0x04, 0xAC, 0x96, 0x9F, 0x50});
  test_support::TempDir dir_;
};

TEST_F(AafFileTest, WrittenFileReadsBackWithItsRegisteredProperty) {
  auto path = write_sample();
  // The file is written in whole 4096-byte sectors, header included, so its size has to be a
  // multiple of that.
  EXPECT_EQ(read_all(path).size() % 4096, 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);  // no temporary left

  auto file = File::open_read(path);
  ASSERT_TRUE(file) << std::hex << file.error();
  auto mobs = ops::mobs((*file)->header());
  ASSERT_EQ(mobs.size(), 1u);
  const Object& mob = *mobs[0];
  EXPECT_TRUE(mob.is_a(cls::kMasterMob));
  EXPECT_EQ(mob.get_string(pid::kMobName), u"m\u00e9");
  EXPECT_EQ(mob.get_mob_id(pid::kMobId)->material.data1, 7u);
  ASSERT_EQ(mob.strong_items(pid::kMobUserComments).size(), 1u);
  auto note = mob.strong_items(pid::kMobUserComments)[0]->get_indirect(pid::kTaggedValueValue);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->type, type::kString);
  // The lookup goes through the class definition of the reopened file, so it succeeds only if the
  // registration itself was stored along with the value.
  const PropertyDef* list = mob.class_def().find_property(kListId);
  ASSERT_NE(list, nullptr);
  EXPECT_GE(list->pid, kLowestDynamicPid);
  ASSERT_EQ(mob.strong_items(list->pid).size(), 1u);
  auto slot = ops::lookup_slot(mob, 3);
  ASSERT_TRUE(slot);
  auto dd = (*slot)->strong(pid::kSlotSegment)->weak_key(pid::kComponentDataDef);
  ASSERT_TRUE(dd);
  // The slot's segment holds just a key to its data definition. The key has to resolve in the
  // dictionary of the reopened file, not in the one that wrote it.
  EXPECT_NE((*file)->dictionary().resolve(RefTarget::data_defs, *dd), nullptr);
}

TEST_F(AafFileTest, LargeFilesReadBack) {
  // Thousands of storages need several allocation-table sectors and a long
  // directory; what this layer writes, libgsf must read.
  auto path = dir_ / "large.aaf";
  auto file = File::create_new(path, ProductInfo{});
  ASSERT_TRUE(file);
  Dictionary& dict = (*file)->dictionary();
  // With 32 directory entries of 128 bytes to a sector, 3000 mob storages alone take 94 directory
  // sectors.
  constexpr int kMobs = 3000;
  for (int i = 0; i < kMobs; ++i) {
    auto mob = *dict.create_instance(cls::kMasterMob);
    MobId id;
    id.length = 0x13;
    id.material.data1 = static_cast<std::uint32_t>(i);
    ops::set_mob_id(*mob, id);
    ops::set_name(*mob, u"a mob with a name long enough to take its own bytes");
    ASSERT_TRUE(ops::add_mob((*file)->header(), std::move(mob)));
  }
  ASSERT_EQ((*file)->save(), kOk);
  ASSERT_EQ((*file)->close(), kOk);
  const Bytes bytes = read_all(path);
  EXPECT_EQ(bytes.size() % 4096, 0u);
  auto back = File::open_read(path);
  ASSERT_TRUE(back) << std::hex << back.error();
  EXPECT_EQ(ops::mobs((*back)->header()).size(), static_cast<size_t>(kMobs));
}

TEST_F(AafFileTest, AFailureAnywhereLeavesTheOldFileOrTheNewOneWhole) {
  const auto path = dir_ / "out.aaf";
  auto write = [&](int mobs) -> Hr {
    auto file = saved_file(path, mobs);
    return file ? (*file)->close() : file.error();
  };
  // The one-mob file is the older content. The runs below write 40 mobs, so the two outcomes
  // cannot be mistaken for each other.
  ASSERT_EQ(write(1), kOk);
  Bytes old = read_all(path);

  using file::ScopedFaults;
  int runs = file::sweep_faults({.error = EIO, .max_transfer = 1000}, [&](const ScopedFaults::Plan& plan) {
    Hr hr;
    bool fired;
    bool harmless;  // a descriptor that failed to close after its work was done
    {
      // The faults are confined to this block, so the checks after it read the directory and the
      // files without injected errors.
      ScopedFaults faults(plan);
      hr = write(40);
      fired = faults.fired();
      harmless = faults.failed_call() == "close";
    }
    if (!harmless) {
      // Outside the close case, an injected fault must surface as an error and an error must come
      // from an injected fault. For a failed close either result is accepted, but the file checks
      // below still apply.
      EXPECT_EQ(failed(hr), fired) << plan.fail_at;
    }
    if (failed(hr)) {
      EXPECT_EQ(read_all(path), old) << plan.fail_at;
    } else {
      EXPECT_EQ(mobs_in(path), 40u);
      old = read_all(path);  // the next failure must leave this one
    }
    EXPECT_EQ(entries(), 1u) << plan.fail_at;
    // True means the planned fault was not reached: the write ran to its end before the failing
    // call came up.
    return !fired;
  });
  // Guards against a sweep that proves nothing: if no call were intercepted, the first run would
  // already finish without a fault.
  EXPECT_GT(runs, 10);
}

TEST_F(AafFileTest, APlacedFileGivesWayToTheOlderOneUntilItIsKept) {
  const auto path = dir_ / "out.aaf";
  {
    // Without an older file, a discard after the placing empties the path.
    auto file = saved_file(path, 3);
    ASSERT_TRUE(file);
    // place() puts the saved file at its path but leaves the step reversible until keep();
    // discard() or the destructor undoes it.
    ASSERT_EQ((*file)->place(), kOk);
    EXPECT_EQ(mobs_in(path), 3u);
    (*file)->discard();
    EXPECT_EQ(entries(), 0u);
  }
  ASSERT_EQ((*saved_file(path, 1))->close(), kOk);
  const Bytes old = read_all(path);

  // A failure while it is put in place leaves the older file; once placed,
  // the new file is whole at the path and a discard (here, the destructor)
  // brings the older one back.
  using file::ScopedFaults;
  int runs = file::sweep_faults({.error = EIO}, [&](const ScopedFaults::Plan& plan) {
    bool fired;
    {
      // Declared outside the block with the faults so that the File outlives them. Its destructor,
      // which restores the older file, then runs without injected errors.
      std::unique_ptr<File> file;
      Hr hr;
      {
        ScopedFaults faults(plan);
        auto saved = saved_file(path, 40);
        hr = saved ? (*saved)->place() : saved.error();
        // The file has to be moved out here. Left in `saved`, it would be destroyed while the
        // faults are still active, and a fault could strike the restoring instead of the placing.
        if (saved) file = std::move(*saved);
        fired = faults.fired();
      }
      if (!failed(hr)) {
        EXPECT_EQ(mobs_in(path), 40u) << plan.fail_at;
      }
    }
    // By now the File is gone, so the older bytes must be back whether the placing failed or
    // succeeded.
    EXPECT_EQ(read_all(path), old) << plan.fail_at;
    EXPECT_EQ(entries(), 1u) << plan.fail_at;
    return !fired;
  });
  EXPECT_GT(runs, 10);

  auto file = saved_file(path, 40);
  ASSERT_TRUE(file);
  ASSERT_EQ((*file)->place(), kOk);
  (*file)->keep();
  // This destroys the File itself. Before keep() that would have brought the older file back;
  // after it, the 40 mobs must stay.
  file->reset();
  EXPECT_EQ(mobs_in(path), 40u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AafFileTest, UnsavedFileLeavesNothingBehind) {
  auto path = dir_ / "never.aaf";
  {
    auto file = File::create_new(path, ProductInfo{});
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)->close(), kOk);
  }
  {
    auto file = File::create_new(path, ProductInfo{});
    ASSERT_TRUE(file);  // dropped without a close
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  // A missing parent directory is reported when the file is created, not later by save() or
  // close().
  EXPECT_EQ(File::create_new(dir_ / "missing" / "x.aaf", ProductInfo{}).error(), kFileNotFound);
}

TEST_F(AafFileTest, OpeningRefusesMissingForeignAndTruncatedFiles) {
  EXPECT_EQ(File::open_read(dir_ / "absent.aaf").error(), kFileNotFound);
  // The text is as long as a full sector, so it is refused for its content and not for being too
  // short.
  write_all(dir_ / "text.aaf", Bytes(4096, 'x'));
  EXPECT_EQ(File::open_read(dir_ / "text.aaf").error(), kNotAafFile);
  EXPECT_EQ(File::open_read(dir_.path()).error(), kNotAafFile);

  const Bytes whole = read_all(write_sample());
  // The cuts cover nothing at all, one byte less than a 512-byte header, the header sector alone,
  // half the file, the loss of the last sector and the loss of a single byte.
  for (size_t cut :
       {size_t{0}, size_t{511}, size_t{4096}, whole.size() / 2, whole.size() - 4096, whole.size() - 1}) {
    auto r = File::open_bytes(std::span(whole.data(), cut));
    EXPECT_FALSE(r) << cut;
    if (!r) {
      EXPECT_TRUE(failed(r.error()));
    }
  }
}

// Finds `needle` in `hay`; the sample's small streams lie whole in the file.
size_t find(const Bytes& hay, const Bytes& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : static_cast<size_t>(it - hay.begin());
}

TEST_F(AafFileTest, DamagedStreamsAndDirectoryCyclesAreRefused) {
  const Bytes whole = read_all(write_sample());
  // The mob's name value ("m\u00e9" and its NUL: 6 bytes) is the 0x4402 entry.
  const size_t at = find(whole, Bytes{0x02, 0x44, 0x82, 0x00, 0x06, 0x00});
  ASSERT_NE(at, std::string::npos);
  Bytes past = whole;
  // The entry starts with the pid and the form, two bytes each, so offset 4 is the low byte of the
  // size: 6 becomes 64.
  past[at + 4] = 0x40;  // the value now runs past the end of its stream
  EXPECT_EQ(File::open_bytes(past).error(), kCorruptFile);

  // The directory entry of "Header-2" given the root entry as its child: a
  // cycle in the storage tree, which must end in an error, not in a loop.
  Bytes name;
  // Directory names are stored as little-endian UTF-16, so a zero byte follows each ASCII
  // character.
  for (char c : std::string("Header-2")) name.insert(name.end(), {static_cast<std::uint8_t>(c), 0});
  size_t entry = 0;
  for (size_t from = 0;; ++from) {
    auto it =
        std::search(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.end(), name.begin(), name.end());
    ASSERT_NE(it, whole.end());
    entry = static_cast<size_t>(it - whole.begin());
    // Directory entries are 128 bytes long and hold the name's length in bytes at offset 64,
    // terminator included: eight characters and a NUL make 18.
    if (entry % 128 == 0 && whole[entry + 64] == 18) break;  // a directory entry, not a property value
    // Together with the loop's ++from, the next search starts one byte past this match; otherwise
    // it would find the same one again.
    from = entry;
  }
  Bytes cycle = whole;
  // Offset 76 holds the 32-bit index of the child entry, and index 0 is the root.
  for (int i = 0; i < 4; ++i) cycle[entry + 76 + static_cast<size_t>(i)] = 0;
  auto r = File::open_bytes(cycle);
  EXPECT_FALSE(r);

  // The root entry (the first of the directory's first sector) given a
  // sibling: it has none in a sound file.
  const size_t shift = whole[0x1E];
  // The header takes up the first sector, so sector n starts at (n + 1) << shift. For example,
  // sector 1 with a shift of 12 starts at 8192. One byte of the sector number is enough for this
  // small file.
  const size_t root = (size_t{whole[0x30]} + 1) << shift;
  ASSERT_EQ(whole[root + 66], 5);  // the root entry's type
  // Offsets 0x44 and 0x48 are the left and right sibling links.
  for (size_t sibling : {root + 0x44, root + 0x48}) {
    Bytes damaged = whole;
    // The whole link has to be written: an absent sibling is 0xFFFFFFFF, and changing the low byte
    // alone would give 0xFFFFFF01 instead of entry 1.
    damaged[sibling] = 1;
    for (size_t i = 1; i < 4; ++i) damaged[sibling + i] = 0;
    EXPECT_EQ(File::open_bytes(damaged).error(), kCorruptFile) << sibling - root;
  }
}

// The compound file's directory as a reader walks it: every storage's
// children must form a binary search tree in the file's name order (the
// shorter name first, then unit by unit in upper case) and a red-black tree.
struct DirectoryCheck {
  struct Entry {
    std::u16string name;
    // Type 1 is a storage and 5 the root; colour 0 is red and 1 black.
    std::uint8_t type = 0, colour = 0;
    // Links are indexes into `entries`, with 0xFFFFFFFF for none.
    std::uint32_t left = 0, right = 0, child = 0;
  };
  std::vector<Entry> entries;
  std::string fault;

  static std::uint32_t u32(const Bytes& b, size_t at) {
    // The top byte is widened to unsigned before the shift, because shifting a promoted int by 24
    // could reach its sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
  }

  explicit DirectoryCheck(const Bytes& file) {
    const std::uint32_t fat_count = u32(file, 44);
    std::vector<std::uint32_t> fat;
    // The header itself lists up to 109 allocation-table sectors. At 1024 entries each they
    // describe 111,616 sectors, and this reader goes no further.
    for (std::uint32_t i = 0; i < fat_count && i < 109; ++i) {
      const size_t at = 4096 * (size_t{u32(file, 76 + 4 * i)} + 1);
      for (size_t k = 0; k < 1024; ++k) fat.push_back(u32(file, at + 4 * k));
    }
    // Follows the directory's sector chain through the table. The end-of-chain mark is far larger
    // than any table index, so the bounds test also ends the loop.
    for (std::uint32_t s = u32(file, 48); s < fat.size(); s = fat[s]) {
      // Unused slots are stored as well, so that an entry's position in the vector equals the
      // index that links use.
      for (size_t k = 0; k < 32; ++k) {
        const size_t at = 4096 * (size_t{s} + 1) + 128 * k;
        Entry e;
        // The stored length counts bytes with the terminator: 18 gives 9 units, of which the loop
        // copies 8. The cap of 32 keeps a bad length inside the 64-byte name field, and a length
        // of 0 gives an empty name.
        const size_t units = std::min<size_t>(32, (file[at + 64] | (file[at + 65] << 8)) / 2);
        for (size_t u = 0; u + 1 < units; ++u)
          e.name.push_back(static_cast<char16_t>(file[at + 2 * u] | (file[at + 2 * u + 1] << 8)));
        e.type = file[at + 66];
        e.colour = file[at + 67];
        e.left = u32(file, at + 68);
        e.right = u32(file, at + 72);
        e.child = u32(file, at + 76);
        entries.push_back(e);
      }
    }
  }

  // A strict order: "b" comes before "aa" because it is shorter, and names that differ only in
  // ASCII case count as equal, so neither is before the other.
  static bool before(const std::u16string& a, const std::u16string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
      auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; };
      if (up(a[i]) != up(b[i])) return up(a[i]) < up(b[i]);
    }
    return false;
  }

  // The black height of the tree under `node`, its names in order appended
  // to `names`; -1 on a fault.
  int walk(std::uint32_t node, bool parent_red, std::vector<std::u16string>& names, int depth) {
    if (node == 0xFFFFFFFF) return 0;
    // Rejects links outside the directory, and the depth limit cuts off a path that loops back on
    // itself.
    if (node >= entries.size() || depth > 64) return -1;
    const Entry& e = entries[node];
    const bool red = e.colour == 0;
    if (red && parent_red) return -1;
    const int l = walk(e.left, red, names, depth + 1);
    // Adding the name between the two subtrees is what yields the names in tree order, which
    // check() relies on.
    names.push_back(e.name);
    const int r = walk(e.right, red, names, depth + 1);
    if (l < 0 || r < 0 || l != r) return -1;
    // Only black nodes add to the height. A black node with two red leaves has 0 on both sides and
    // returns 1; had one of the leaves been black, the sides would differ and give -1.
    return l + (red ? 0 : 1);
  }

  // The number of storages checked; a fault is recorded in `fault`.
  size_t check() {
    size_t storages = 0;
    for (const Entry& e : entries) {
      // Streams, unused slots and storages without children have no tree to check and are not
      // counted.
      if ((e.type != 1 && e.type != 5) || e.child == 0xFFFFFFFF) continue;
      ++storages;
      std::vector<std::u16string> names;
      // The top node of a child tree must be black, which walk() does not check by itself.
      if (e.child >= entries.size() || entries[e.child].colour == 0 || walk(e.child, false, names, 0) < 0) {
        fault = "not a red-black tree under a storage";
        return storages;
      }
      // Comparing neighbours is enough, as the order is transitive. Two equal names fail as well.
      for (size_t i = 1; i < names.size(); ++i) {
        if (!before(names[i - 1], names[i])) {
          fault = "children out of order";
          return storages;
        }
      }
    }
    return storages;
  }
};

TEST_F(AafFileTest, ElementsWrittenOutEarlyReadBackInOrderUnderTheirOwner) {
  // A sequence handed to the file a few components at a time while its mob
  // is not in the file yet; a set of mobs handed over the same way.
  auto path = dir_ / "streamed.aaf";
  auto file = File::create_new(path, ProductInfo{});
  ASSERT_TRUE(file);
  Dictionary& dict = (*file)->dictionary();
  const Object& picture = *dict.lookup_def(RefTarget::data_defs, datadef::kPicture);
  auto seq_owned = *dict.create_instance(cls::kSequence);
  // The reference stays usable after seq_owned is moved into the slot, because the move hands over
  // the pointer and leaves the object where it is.
  Object& seq = *seq_owned;
  ops::set_data_def(seq, picture);
  auto mob = *dict.create_instance(cls::kCompositionMob);
  MobId id;
  id.length = 0x13;
  ops::set_mob_id(*mob, id);
  ASSERT_TRUE(ops::append_new_timeline_slot(dict, *mob, {25, 1}, std::move(seq_owned), 1, u"V1", 0));
  constexpr int kComponents = 5000;
  for (int i = 0; i < kComponents; ++i) {
    auto filler = *dict.create_instance(cls::kFiller);
    ops::set_data_def(*filler, picture);
    // The lengths 1 to 5000 are all different, so the read-back can tell a misplaced component
    // from a correct one.
    ops::set_length(*filler, i + 1);
    ASSERT_TRUE(ops::append_component(seq, std::move(filler)));
    // The first hand-over has one component and the later ones seven. The last comes at i = 4998,
    // so one component is still in memory at save(), which must join it to those written out.
    if (i % 7 == 0) {
      ASSERT_EQ((*file)->write_out(seq, pid::kSequenceComponents), kOk);
    }
  }
  // Components already written out still count towards the sequence.
  EXPECT_EQ(seq.strong_count(pid::kSequenceComponents), static_cast<size_t>(kComponents));
  Object& content = *(*file)->header().strong(pid::kHeaderContent);
  for (std::uint32_t m = 1; m <= 40; ++m) {
    auto master = *dict.create_instance(cls::kMasterMob);
    MobId mid;
    mid.length = 0x13;
    mid.material.data1 = m;
    ops::set_mob_id(*master, mid);
    ASSERT_TRUE(ops::add_mob((*file)->header(), std::move(master)));
    if (m % 10 == 0) {
      ASSERT_EQ((*file)->write_out(content, pid::kContentMobs), kOk);
    }
  }
  // A mob whose key was written out already is still refused as a duplicate.
  auto again = *dict.create_instance(cls::kMasterMob);
  MobId first;
  first.length = 0x13;
  first.material.data1 = 1;
  ops::set_mob_id(*again, first);
  EXPECT_EQ(ops::add_mob((*file)->header(), std::move(again)).error(), kDuplicate);
  // Added after the 40 master mobs, so it is expected at index 40 when the file is read back.
  ASSERT_TRUE(ops::add_mob((*file)->header(), std::move(mob)));
  ASSERT_EQ((*file)->save(), kOk);
  ASSERT_EQ((*file)->close(), kOk);

  const Bytes bytes = read_all(path);
  DirectoryCheck directory(bytes);
  // check() has to run before `fault` is read, since it fills it in. The lower bound makes sure
  // that a good number of storages was really examined.
  EXPECT_GT(directory.check(), 100u);
  EXPECT_EQ(directory.fault, "");

  auto back = File::open_read(path);
  ASSERT_TRUE(back) << std::hex << back.error();
  auto mobs = ops::mobs((*back)->header());
  ASSERT_EQ(mobs.size(), 41u);
  EXPECT_EQ(mobs[0]->get_mob_id(pid::kMobId)->material.data1, 1u);
  const Object& comp = *mobs[40];
  ASSERT_TRUE(comp.is_a(cls::kCompositionMob));
  const Object* segment = (*ops::lookup_slot(comp, 1))->strong(pid::kSlotSegment);
  auto components = segment->strong_items(pid::kSequenceComponents);
  ASSERT_EQ(components.size(), static_cast<size_t>(kComponents));
  for (int i = 0; i < kComponents; ++i)
    ASSERT_EQ(components[static_cast<size_t>(i)]->get_i64(pid::kComponentLength), i + 1) << i;
  // The sum of 1 to 5000 is 12,502,500, so the length kept counting while components left memory.
  EXPECT_EQ(segment->get_i64(pid::kComponentLength), std::int64_t{kComponents} * (kComponents + 1) / 2);
}

TEST_F(AafFileTest, AnOwnerThatNeverReachesTheFileFailsTheSave) {
  auto path = dir_ / "orphan.aaf";
  auto file = File::create_new(path, ProductInfo{});
  ASSERT_TRUE(file);
  Dictionary& dict = (*file)->dictionary();
  auto seq = *dict.create_instance(cls::kSequence);
  ASSERT_TRUE(ops::append_component(*seq, *dict.create_instance(cls::kFiller)));
  // Writing out succeeds although the sequence has no owner yet; the missing owner comes to light
  // at save().
  ASSERT_EQ((*file)->write_out(*seq, pid::kSequenceComponents), kOk);
  EXPECT_EQ((*file)->save(), kWriteFault);  // the sequence was never put in a mob of the file
  // Closing after the failed save reports success, yet puts nothing at the path and removes what
  // was already written.
  EXPECT_EQ((*file)->close(), kOk);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

}  // namespace
}  // namespace rovuvirod::platform::aaf
