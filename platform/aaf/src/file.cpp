// File lifecycle and the mapping between objects and compound-file storages.
// The compound file itself is read and written by libgsf.
#include <fcntl.h>
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "rovuvirod/platform/aaf/baseline.h"
#include "rovuvirod/platform/aaf/model.h"
#include "stored_form.h"

namespace rovuvirod::platform::aaf {
namespace {

// Limits of the reader: files larger than these are refused, never half read.
constexpr std::uint64_t kMaxFileBytes = 1ull << 30;
constexpr std::size_t kMaxObjects = 4'000'000;
constexpr int kMaxStorageDepth = 200;

// The compound-file class of AAF files with 4096-byte sectors.
constexpr Auid kSignature4K =
    make_auid(0x0D010201, 0x0200, 0x0000, {0x06, 0x0E, 0x2B, 0x34, 0x03, 0x02, 0x01, 0x01});

Hr hr_from_errno(int err, Hr fallback) {
  switch (err) {
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
      return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kDiskFull;
    default:
      return fallback;
  }
}

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

// ---- writing

class Writer {
 public:
  bool write_root(GsfOutfile* root, const Object& meta, const Object& header) {
    auto clsid = cls::kRoot.bytes();
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(root), clsid.data());
    std::vector<stored::StoredProperty> props;
    auto meta_name = stored::encode_name("MetaDictionary-1");
    auto header_name = stored::encode_name("Header-2");
    if (!write_storage(root, "MetaDictionary-1", meta)) return false;
    if (!write_storage(root, "Header-2", header)) return false;
    props.push_back({pid::kRootMetaDictionary, stored::kSfStrong, meta_name});
    props.push_back({pid::kRootHeader, stored::kSfStrong, header_name});
    if (!write_stream(root, "properties", stored::encode_properties(props))) return false;
    return write_stream(root, "referenced properties", stored::encode_referenced(paths_));
  }

 private:
  std::uint16_t tag_for(RefTarget target) {
    auto path = stored::target_path(target);
    for (size_t i = 0; i < paths_.size(); ++i) {
      if (paths_[i] == path) return static_cast<std::uint16_t>(i);
    }
    paths_.push_back(path);
    return static_cast<std::uint16_t>(paths_.size() - 1);
  }

  static bool write_stream(GsfOutfile* parent, const std::string& name,
                           const std::vector<std::uint8_t>& bytes) {
    GPtr<GsfOutput> s(gsf_outfile_new_child(parent, name.c_str(), FALSE));
    if (!s) return false;
    bool ok = bytes.empty() || gsf_output_write(s.get(), bytes.size(), bytes.data());
    return gsf_output_close(s.get()) && ok;
  }

  bool write_storage(GsfOutfile* parent, const std::string& name, const Object& object) {
    GPtr<GsfOutput> d(gsf_outfile_new_child(parent, name.c_str(), TRUE));
    if (!d) return false;
    auto clsid = object.class_def().id.bytes();
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(d.get()), clsid.data());
    bool ok = write_object(GSF_OUTFILE(d.get()), object);
    return gsf_output_close(d.get()) && ok;
  }

  // One child of a storage: a stream's bytes or an object's storage.
  struct Child {
    std::string name;
    std::vector<std::uint8_t> bytes;
    const Object* object = nullptr;
  };

  // The compound file's order of names: shorter first, then by upper case.
  static bool name_before(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
      auto x = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(a[i])));
      auto y = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(b[i])));
      if (x != y) return x < y;
    }
    return false;
  }

  bool write_object(GsfOutfile* dir, const Object& object) {
    std::vector<Child> children;
    std::vector<std::vector<std::uint8_t>> values;
    values.reserve(object.properties().size());
    std::vector<stored::StoredProperty> props;
    for (const Property& p : object.properties()) {
      const PropertyDef* def = object.class_def().find_property(p.pid);
      std::string pname = def != nullptr ? def->name : "Property";
      std::uint16_t form = stored::kSfData;
      std::vector<std::uint8_t> value;
      switch (p.form) {
        case Form::data:
          value = p.data;
          break;
        case Form::strong: {
          form = stored::kSfStrong;
          std::string name = stored::collection_name(pname, p.pid);
          if (p.objects.empty()) return false;
          children.push_back({name, {}, p.objects.front().get()});
          value = stored::encode_name(name);
          break;
        }
        case Form::strong_vector:
        case Form::strong_set: {
          bool is_set = p.form == Form::strong_set;
          form = is_set ? stored::kSfStrongSet : stored::kSfStrongVector;
          std::string name = stored::collection_name(pname, p.pid);
          stored::StrongIndex index;
          index.first_free = static_cast<std::uint32_t>(p.objects.size());
          index.key_pid = p.key_pid;
          index.key_size = p.key_size;
          index.entries.reserve(p.objects.size());
          for (std::uint32_t i = 0; i < p.objects.size(); ++i) {
            children.push_back({stored::element_name(name, i), {}, p.objects[i].get()});
            stored::StrongIndex::Entry e;
            e.local_key = i;
            if (is_set) {
              auto key = identity_key(*p.objects[i]);
              if (!key || key->size() != p.key_size) return false;
              e.key = std::move(*key);
            }
            index.entries.push_back(std::move(e));
          }
          children.push_back({name + " index", stored::encode_strong_index(index, is_set), nullptr});
          value = stored::encode_name(name);
          break;
        }
        case Form::weak:
          form = stored::kSfWeak;
          value = stored::encode_weak({tag_for(p.target), p.key_pid, p.data});
          break;
        case Form::weak_vector:
        case Form::weak_set: {
          form = p.form == Form::weak_set ? stored::kSfWeakSet : stored::kSfWeakVector;
          std::string name = stored::collection_name(pname, p.pid);
          stored::WeakIndex index{tag_for(p.target), p.key_pid, p.key_size, p.data};
          std::uint32_t count = p.key_size == 0 ? 0 : static_cast<std::uint32_t>(p.data.size() / p.key_size);
          children.push_back({name + " index", stored::encode_weak_index(index, count), nullptr});
          value = stored::encode_name(name);
          break;
        }
      }
      if (value.size() > 0xFFFF) return false;
      values.push_back(std::move(value));
      props.push_back({p.pid, form, {}});
    }
    for (size_t i = 0; i < props.size(); ++i) props[i].value = values[i];
    children.push_back({"properties", stored::encode_properties(props), nullptr});
    // libgsf keeps a storage's children in a sorted list: made in descending
    // order, each goes to the front and a storage of n children costs O(n),
    // not O(n^2).
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return name_before(b.name, a.name); });
    for (const Child& c : children) {
      bool ok =
          c.object != nullptr ? write_storage(dir, c.name, *c.object) : write_stream(dir, c.name, c.bytes);
      if (!ok) return false;
    }
    return true;
  }

  std::vector<std::vector<std::uint16_t>> paths_;
};

// ---- reading

class Loader {
 public:
  explicit Loader(Dictionary& dict) : dict_(dict) {}

  Hr load_root(GsfInfile* root, ObjectPtr& meta, ObjectPtr& header) {
    std::uint8_t clsid[16];
    if (!gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(root), clsid) ||
        Auid::from_bytes(std::span<const std::uint8_t, 16>(clsid, 16)) != cls::kRoot) {
      return kNotAafFile;
    }
    std::vector<std::uint8_t> refs;
    if (Hr hr = read_stream(root, "referenced properties", refs); failed(hr)) return hr;
    auto paths = stored::decode_referenced(refs);
    if (!paths) return kCorruptFile;
    for (const auto& p : *paths) targets_.push_back(stored::target_of_path(p));

    std::vector<std::uint8_t> bytes;
    if (Hr hr = read_stream(root, "properties", bytes); failed(hr)) return hr;
    auto props = stored::decode_properties(bytes);
    if (!props) return kCorruptFile;
    std::optional<std::string> meta_name, header_name;
    for (const auto& p : *props) {
      if (p.pid == pid::kRootMetaDictionary && p.form == stored::kSfStrong)
        meta_name = stored::decode_name(p.value);
      if (p.pid == pid::kRootHeader && p.form == stored::kSfStrong)
        header_name = stored::decode_name(p.value);
    }
    if (!meta_name || !header_name) return kNotAafFile;
    // The meta dictionary first: it names the classes and properties the rest uses.
    if (Hr hr = load_child(root, *meta_name, 1, meta); failed(hr)) return hr;
    if (!meta->is_a(cls::kMetaDictionary)) return kCorruptFile;
    learn_classes(*meta);
    if (Hr hr = load_child(root, *header_name, 1, header); failed(hr)) return hr;
    if (!header->is_a(cls::kHeader)) return kCorruptFile;
    return kOk;
  }

 private:
  Hr read_stream(GsfInfile* dir, const std::string& name, std::vector<std::uint8_t>& out) {
    GPtr<GsfInput> s(gsf_infile_child_by_name(dir, name.c_str()));
    if (!s) return kCorruptFile;
    if (GSF_IS_INFILE(s.get()) && gsf_infile_num_children(GSF_INFILE(s.get())) >= 0) return kCorruptFile;
    gsf_off_t size = gsf_input_size(s.get());
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxFileBytes) return kCorruptFile;
    out.resize(static_cast<size_t>(size));
    if (size > 0 && gsf_input_read(s.get(), static_cast<size_t>(size), out.data()) == nullptr)
      return kCorruptFile;
    return kOk;
  }

  Hr load_child(GsfInfile* dir, const std::string& name, int depth, ObjectPtr& out) {
    if (depth > kMaxStorageDepth) return kFileTooLarge;
    if (++objects_ > kMaxObjects) return kFileTooLarge;
    GPtr<GsfInput> child(gsf_infile_child_by_name(dir, name.c_str()));
    if (!child || !GSF_IS_INFILE(child.get()) || gsf_infile_num_children(GSF_INFILE(child.get())) < 0) {
      return kCorruptFile;
    }
    GsfInfile* storage = GSF_INFILE(child.get());
    std::uint8_t clsid[16];
    if (!gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(storage), clsid)) return kCorruptFile;
    Auid class_id = Auid::from_bytes(std::span<const std::uint8_t, 16>(clsid, 16));
    const ClassDef* cls = dict_.lookup_class(class_id);
    if (cls == nullptr) {
      ClassDef& c = dict_.add_file_class(class_id, "");
      c.parent = dict_.lookup_class(cls::kInterchangeObject);
      cls = &c;
    }
    auto object = std::make_unique<Object>(*cls);

    std::vector<std::uint8_t> bytes;
    if (Hr hr = read_stream(storage, "properties", bytes); failed(hr)) return hr;
    auto props = stored::decode_properties(bytes);
    if (!props) return kCorruptFile;
    for (const auto& sp : *props) {
      if (object->find(sp.pid) != nullptr) return kCorruptFile;  // a pid twice
      Property p;
      p.pid = sp.pid;
      switch (sp.form) {
        case stored::kSfStrong: {
          p.form = Form::strong;
          auto name = stored::decode_name(sp.value);
          if (!name) return kCorruptFile;
          ObjectPtr c;
          if (Hr hr = load_child(storage, *name, depth + 1, c); failed(hr)) return hr;
          p.objects.push_back(std::move(c));
          break;
        }
        case stored::kSfStrongVector:
        case stored::kSfStrongSet: {
          bool is_set = sp.form == stored::kSfStrongSet;
          p.form = is_set ? Form::strong_set : Form::strong_vector;
          auto name = stored::decode_name(sp.value);
          if (!name) return kCorruptFile;
          std::vector<std::uint8_t> index_bytes;
          if (Hr hr = read_stream(storage, *name + " index", index_bytes); failed(hr)) return hr;
          auto index = stored::decode_strong_index(index_bytes, is_set);
          if (!index) return kCorruptFile;
          p.key_pid = index->key_pid;
          p.key_size = index->key_size;
          for (const auto& e : index->entries) {
            ObjectPtr c;
            if (Hr hr = load_child(storage, stored::element_name(*name, e.local_key), depth + 1, c);
                failed(hr)) {
              return hr;
            }
            p.objects.push_back(std::move(c));
          }
          break;
        }
        case stored::kSfWeak: {
          p.form = Form::weak;
          auto ref = stored::decode_weak(sp.value);
          if (!ref) return kCorruptFile;
          p.target = ref->tag < targets_.size() ? targets_[ref->tag] : RefTarget::unknown;
          p.key_pid = ref->key_pid;
          p.key_size = static_cast<std::uint8_t>(ref->key.size());
          p.data = std::move(ref->key);
          break;
        }
        case stored::kSfWeakVector:
        case stored::kSfWeakSet: {
          p.form = sp.form == stored::kSfWeakSet ? Form::weak_set : Form::weak_vector;
          auto name = stored::decode_name(sp.value);
          if (!name) return kCorruptFile;
          std::vector<std::uint8_t> index_bytes;
          if (Hr hr = read_stream(storage, *name + " index", index_bytes); failed(hr)) return hr;
          auto index = stored::decode_weak_index(index_bytes);
          if (!index) return kCorruptFile;
          p.target = index->tag < targets_.size() ? targets_[index->tag] : RefTarget::unknown;
          p.key_pid = index->key_pid;
          p.key_size = index->key_size;
          p.data = std::move(index->keys);
          break;
        }
        case stored::kSfData:
        case stored::kSfUniqueId:
        case stored::kSfDataStream:
        case stored::kSfOpaqueStream:
        case stored::kSfWeakStoredId:
          p.form = Form::data;
          p.data.assign(sp.value.begin(), sp.value.end());
          break;
        default:
          return kCorruptFile;
      }
      object->properties().push_back(std::move(p));
    }
    out = std::move(object);
    return kOk;
  }

  // Classes and registered properties that the file's meta dictionary names.
  void learn_classes(const Object& meta) {
    std::map<Auid, Auid> parents;
    for (const auto& cd : meta.strong_items(pid::kMetaClassDefinitions)) {
      auto id = cd->get_auid(pid::kMetaIdentification);
      if (!id) continue;
      std::string name = ascii(cd->get_string(pid::kMetaName).value_or(u""));
      const ClassDef* known = dict_.lookup_class(*id);
      ClassDef& c = known != nullptr ? const_cast<ClassDef&>(*known) : dict_.add_file_class(*id, name);
      if (known == nullptr) {
        if (auto key = cd->weak_key(pid::kClassParent); key && key->size() == 16) {
          parents[*id] = Auid::from_bytes(std::span<const std::uint8_t, 16>(key->data(), 16));
        }
        c.concrete = cd->get_u8(pid::kClassIsConcrete).value_or(1) != 0;
      }
      for (const auto& pd : cd->strong_items(pid::kClassProperties)) {
        auto pid = pd->get_u16(pid::kPropertyLocalId);
        auto pid_id = pd->get_auid(pid::kMetaIdentification);
        if (!pid || !pid_id || *pid < kLowestDynamicPid || dict_.registered_property(*pid_id) != nullptr)
          continue;
        Auid type;
        if (auto t = pd->get_auid(pid::kPropertyType)) {
          type = *t;
        } else if (auto key = pd->weak_key(pid::kPropertyType); key && key->size() == 16) {
          type = Auid::from_bytes(std::span<const std::uint8_t, 16>(key->data(), 16));
        }
        dict_.add_file_property(c, *pid_id, ascii(pd->get_string(pid::kMetaName).value_or(u"")), *pid,
                                Form::data, type, true);
      }
    }
    for (const auto& [id, parent] : parents) {
      auto* c = const_cast<ClassDef*>(dict_.lookup_class(id));
      const ClassDef* p = dict_.lookup_class(parent);
      // A class that names itself (or nothing known) hangs under InterchangeObject.
      if (p == nullptr || p == c || p->is_a(id)) p = dict_.lookup_class(cls::kInterchangeObject);
      c->parent = p;
    }
  }

  static std::string ascii(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }

  Dictionary& dict_;
  std::vector<RefTarget> targets_;
  std::size_t objects_ = 0;
};

std::u16string ascii16(std::string_view s) {
  return std::u16string(s.begin(), s.end());
}

ObjectPtr must(HrResult<ObjectPtr> r) {
  // Creating baseline classes cannot fail; a failure is a broken table.
  if (!r) std::abort();
  return std::move(*r);
}

Auid random_auid() {
  std::random_device rd;
  Auid a;
  a.data1 = rd();
  std::uint32_t r1 = rd();
  a.data2 = static_cast<std::uint16_t>(r1);
  a.data3 = static_cast<std::uint16_t>(((r1 >> 16) & 0x0FFF) | 0x4000);
  std::uint32_t r2 = rd(), r3 = rd();
  for (int i = 0; i < 4; ++i) {
    a.data4[i] = static_cast<std::uint8_t>(r2 >> (8 * i));
    a.data4[4 + i] = static_cast<std::uint8_t>(r3 >> (8 * i));
  }
  a.data4[0] = static_cast<std::uint8_t>((a.data4[0] & 0x3F) | 0x80);
  return a;
}

void add_definition(Dictionary& dict, RefTarget target, const Auid& class_id, const Auid& id,
                    std::string_view name, std::string_view description) {
  ObjectPtr def = must(dict.create_instance(class_id));
  def->set_auid(pid::kDefIdentification, id);
  def->set_string(pid::kDefName, ascii16(name));
  def->set_string(pid::kDefDescription, ascii16(description));
  dict.register_def(target, std::move(def));
}

// libgsf (1.14.50) can count one FAT sector more than the file needs: it
// lists and marks the sector, but writes nothing for it, as all its entries
// are free, so the file ends short of a sector its own header names and
// strict readers refuse it. Such missing trailing FAT sectors are appended,
// all entries free; any other shortfall is a failed write.
Hr complete_fat_sectors(const std::filesystem::path& path) {
  constexpr std::uint32_t kSector = 4096;
  constexpr std::uint32_t kFatSect = 0xFFFFFFFD;
  constexpr std::uint32_t kFree = 0xFFFFFFFF;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return hr_from_errno(errno, kWriteFault);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kSector) || st.st_size % kSector != 0) {
    return kWriteFault;
  }
  const auto sectors = static_cast<std::uint64_t>(st.st_size) / kSector - 1;
  std::uint8_t header[512];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return kWriteFault;
  auto u32 = [](const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  };
  const std::uint32_t fat_count = u32(header + 44);
  if (fat_count > 109) return kOk;  // files of this size have a DIFAT chain; not written by this layer
  std::vector<std::uint32_t> missing;
  std::vector<std::uint8_t> fat(kSector);
  for (std::uint32_t i = 0; i < fat_count; ++i) {
    const std::uint32_t at = u32(header + 76 + 4 * i);
    if (at >= sectors) {
      missing.push_back(at);
      continue;
    }
    if (::pread(fd, fat.data(), kSector, static_cast<off_t>(kSector) * (at + 1)) !=
        static_cast<ssize_t>(kSector)) {
      return kWriteFault;
    }
    for (std::uint32_t e = 0; e < kSector / 4; ++e) {
      std::uint32_t v = u32(fat.data() + 4 * e);
      std::uint64_t index = static_cast<std::uint64_t>(i) * (kSector / 4) + e;
      if (index >= sectors && v != kFree && v != kFatSect) return kWriteFault;  // a missing data sector
    }
  }
  if (missing.empty()) return kOk;
  std::sort(missing.begin(), missing.end());
  for (size_t i = 0; i < missing.size(); ++i) {
    if (missing[i] != sectors + i) return kWriteFault;  // not a run at the end of the file
  }
  std::vector<std::uint8_t> free_sector(kSector, 0xFF);
  for (size_t i = 0; i < missing.size(); ++i) {
    off_t at = static_cast<off_t>(kSector) * (static_cast<off_t>(sectors + i) + 1);
    if (::pwrite(fd, free_sector.data(), kSector, at) != static_cast<ssize_t>(kSector)) {
      return hr_from_errno(errno, kWriteFault);
    }
  }
  return kOk;
}

}  // namespace

File::File() : dictionary_(std::make_unique<Dictionary>()) {}

File::~File() {
  if (writable_ && !closed_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
}

HrResult<std::unique_ptr<File>> File::create_new(const std::filesystem::path& path,
                                                 const ProductInfo& product) {
  std::unique_ptr<File> f(new File());
  f->path_ = path;
  // The temporary sibling is made now, so a path that cannot be written
  // fails here, at creation, as the toolkit's create does.
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(hr_from_errno(errno, kWriteFault));
  // mkstemp makes the file owner-only; the AAF file gets the usual mode.
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  f->temp_path_ = temp;
  f->writable_ = true;

  Dictionary& dict = *f->dictionary_;
  f->meta_dictionary_ = must(dict.create_instance(cls::kMetaDictionary));
  f->header_ = must(dict.create_instance(cls::kHeader));
  Object& h = *f->header_;
  h.set_u16(pid::kHeaderByteOrder, 0x4949);
  h.set_timestamp_now(pid::kHeaderLastModified);
  std::array<std::uint8_t, 2> version{1, 1};
  h.set_data(pid::kHeaderVersion, version);
  h.set_u32(pid::kHeaderObjectModelVersion, 1);
  ObjectPtr content = must(dict.create_instance(cls::kContentStorage));
  {
    Property mobs;
    mobs.pid = pid::kContentMobs;
    mobs.form = Form::strong_set;
    mobs.key_pid = pid::kMobId;
    mobs.key_size = 32;
    content->properties().push_back(std::move(mobs));
  }
  (void)h.set_strong(pid::kHeaderContent, std::move(content));
  Object* dobj = *h.set_strong(pid::kHeaderDictionary, must(dict.create_instance(cls::kDictionary)));
  dict.attach(*dobj);
  add_definition(dict, RefTarget::data_defs, cls::kDataDefinition, datadef::kPicture, "Picture",
                 "Picture data");
  add_definition(dict, RefTarget::data_defs, cls::kDataDefinition, datadef::kSound, "Sound", "Sound data");
  add_definition(dict, RefTarget::data_defs, cls::kDataDefinition, datadef::kTimecode, "Timecode",
                 "Timecode data");
  add_definition(dict, RefTarget::data_defs, cls::kDataDefinition, datadef::kEdgecode, "Edgecode",
                 "Edgecode data");
  add_definition(dict, RefTarget::container_defs, cls::kContainerDefinition, containerdef::kAafKlv, "AAFKLV",
                 "AAF Essence in MXF KLV");

  ObjectPtr ident = must(dict.create_instance(cls::kIdentification));
  ident->set_string(pid::kIdentCompanyName, product.company_name);
  ident->set_string(pid::kIdentProductName, product.product_name);
  ident->set_string(pid::kIdentProductVersionString, product.version_text.value_or(u"Unknown version"));
  ident->set_auid(pid::kIdentProductId, product.product_id);
  ident->set_timestamp_now(pid::kIdentDate);
  std::vector<std::uint8_t> pv;
  for (std::uint16_t v : {product.major, product.minor, product.tertiary, product.patch_level}) {
    pv.push_back(static_cast<std::uint8_t>(v));
    pv.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  pv.push_back(product.release_type);
  ident->set_data(pid::kIdentProductVersion, pv);
  ident->set_string(pid::kIdentPlatform, product.platform.value_or(u"Linux"));
  ident->set_auid(pid::kIdentGenerationAuid, random_auid());
  (void)h.append_strong(pid::kHeaderIdentificationList, std::move(ident));
  return f;
}

HrResult<std::unique_ptr<File>> File::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(hr_from_errno(errno, kFileNotFound));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(kNotAafFile);
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return std::unexpected(kFileTooLarge);
  }
  std::vector<std::uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return std::unexpected(kReadFault);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return open_bytes(bytes);
}

HrResult<std::unique_ptr<File>> File::open_bytes(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<File> f(new File());
  if (Hr hr = f->load(bytes); failed(hr)) return std::unexpected(hr);
  return f;
}

// libgsf reports damaged files through GLib's log as well as through its
// results; the results are what this layer answers with, so the log lines
// (which would land on the caller's standard error) are dropped.
void quiet_library_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto drop = [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {};
    for (const char* domain : {static_cast<const char*>(nullptr), "libgsf", "libgsf:msole", "libgsf:utils"}) {
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), drop, nullptr);
    }
  });
}

Hr File::load(std::span<const std::uint8_t> bytes) {
  quiet_library_log();
  if (bytes.size() < 512 || bytes.size() > kMaxFileBytes) return kNotAafFile;
  GPtr<GsfInput> input(gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE));
  if (!input) return kNotAafFile;
  GError* err = nullptr;
  GPtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &err));
  if (err != nullptr) g_error_free(err);
  if (!ole) return kNotAafFile;
  Loader loader(*dictionary_);
  if (Hr hr = loader.load_root(ole.get(), meta_dictionary_, header_); failed(hr)) return hr;
  if (Object* d = header_->strong(pid::kHeaderDictionary); d != nullptr && d->is_a(cls::kDictionary)) {
    dictionary_->attach(*d);
  }
  closed_ = false;
  return kOk;
}

Hr File::save() {
  if (!writable_ || closed_) return kFileClosed;
  // Registered properties are declared in the meta dictionary, on the class
  // they extend, so readers know their names and types.
  Dictionary& dict = *dictionary_;
  meta_dictionary_->remove(pid::kMetaClassDefinitions);
  meta_dictionary_->remove(pid::kMetaTypeDefinitions);
  for (std::uint16_t set : {pid::kMetaClassDefinitions, pid::kMetaTypeDefinitions}) {
    Property p;
    p.pid = set;
    p.form = Form::strong_set;
    p.key_pid = pid::kMetaIdentification;
    p.key_size = 16;
    meta_dictionary_->properties().push_back(std::move(p));
  }
  for (const ClassDef* c : dict.extended_classes()) {
    ObjectPtr cd = must(dict.create_instance(cls::kClassDefinition));
    cd->set_auid(pid::kMetaIdentification, c->id);
    cd->set_string(pid::kMetaName, ascii16(c->name));
    auto parent_key = (c->parent != nullptr ? c->parent->id : c->id).bytes();
    cd->set_weak_key(pid::kClassParent, pid::kMetaIdentification, parent_key);
    cd->set_bool(pid::kClassIsConcrete, c->concrete);
    for (const PropertyDef* p : c->properties) {
      if (p->id.is_zero()) continue;
      ObjectPtr pd = must(dict.create_instance(cls::kPropertyDefinition));
      pd->set_auid(pid::kMetaIdentification, p->id);
      pd->set_string(pid::kMetaName, ascii16(p->name));
      auto type_key = p->type.bytes();
      pd->set_data(pid::kPropertyType, type_key);
      pd->set_bool(pid::kPropertyIsOptional, p->optional);
      if (p->unique) pd->set_bool(pid::kPropertyIsUniqueId, true);
      pd->set_u16(pid::kPropertyLocalId, p->pid);
      (void)cd->append_strong(pid::kClassProperties, std::move(pd));
    }
    (void)meta_dictionary_->append_strong(pid::kMetaClassDefinitions, std::move(cd));
  }
  header_->set_timestamp_now(pid::kHeaderLastModified);

  GError* err = nullptr;
  GPtr<GsfOutput> sink(gsf_output_stdio_new(temp_path_.c_str(), &err));
  if (err != nullptr) g_error_free(err);
  if (!sink) return kWriteFault;
  GPtr<GsfOutfile> root(gsf_outfile_msole_new_full(sink.get(), 4096, 64));
  if (!root) return kWriteFault;
  Writer writer;
  bool ok = writer.write_root(root.get(), *meta_dictionary_, *header_);
  ok = gsf_output_close(GSF_OUTPUT(root.get())) && ok;
  root.reset();
  ok = (gsf_output_is_closed(sink.get()) || gsf_output_close(sink.get())) && ok;
  sink.reset();
  if (!ok) return kWriteFault;
  if (Hr hr = complete_fat_sectors(temp_path_); failed(hr)) return hr;
  // The header's class field names AAF's stored form.
  int fd = ::open(temp_path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return hr_from_errno(errno, kWriteFault);
  auto sig = kSignature4K.bytes();
  bool wrote =
      ::pwrite(fd, sig.data(), sig.size(), 8) == static_cast<ssize_t>(sig.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!wrote) return kWriteFault;
  saved_ = true;
  return kOk;
}

Hr File::close() {
  if (closed_) return kFileClosed;
  closed_ = true;
  if (!writable_) return kOk;
  if (!saved_) {
    ::unlink(temp_path_.c_str());
    return kOk;
  }
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    Hr hr = hr_from_errno(errno, kWriteFault);
    ::unlink(temp_path_.c_str());
    return hr;
  }
  return kOk;
}

}  // namespace rovuvirod::platform::aaf
