// File lifecycle and the mapping between objects and compound-file storages.
// Files are read through libgsf and written, as they are built, by the
// compound writer of this layer.
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>

#include "compound_writer.h"
#include "placement.h"
#include "rovuvirod/platform/aaf/baseline.h"
#include "rovuvirod/platform/aaf/model.h"
#include "rovuvirod/platform/file.h"
#include "stored_form.h"

namespace rovuvirod::platform::aaf {
namespace {

// Limits of the reader: files larger than these are refused, never half read.
constexpr std::uint64_t kMaxFileBytes = 1ull << 30;
// Counted over the whole load, not per collection: Loader::objects_ goes up by one in each
// load_child call, also when two properties name the same storage.
constexpr std::size_t kMaxObjects = 4'000'000;
// Depth starts at 1 for the two objects directly under the root. load_child tests depth > 200, so
// an object at depth 200 still loads and one at 201 ends the load with kFileTooLarge.
constexpr int kMaxStorageDepth = 200;

// The compound-file class of AAF files with 4096-byte sectors.
constexpr Auid kSignature4K =
    make_auid(0x0D010201, 0x0200, 0x0000, {0x06, 0x0E, 0x2B, 0x34, 0x03, 0x02, 0x01, 0x01});

template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
// Owns one GObject reference and drops it at the end of the scope. It suits pointers that libgsf
// hands over with a reference; a borrowed one, such as the GSF_INFILE cast in load_child, has to
// stay raw or the same reference would be dropped twice.
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

}  // namespace

// ---- writing

// Writes objects to the compound file as storages holding a "properties"
// stream and one storage (or index stream) per collection. An object whose
// collection was written out early got its storage then, unplaced; it is
// placed when the walk of its owner reaches it.
class ObjectWriter {
 public:
  explicit ObjectWriter(file::File out) : compound_(std::move(out)) {}

  // Writes the children of one collection now and frees them, ahead of save. What stays behind is
  // p->written and, for a set, the keys in p->data; write_object needs both later to build the
  // collection's index. An absent property, or one that is neither a strong vector nor a strong
  // set, gives kBadProperty. An empty one gives kOk and creates no storage.
  Hr write_out(Object& owner, std::uint16_t pid) {
    Property* p = owner.find(pid);
    if (p == nullptr || (p->form != Form::strong_vector && p->form != Form::strong_set)) return kBadProperty;
    if (p->objects.empty()) return kOk;
    // The owner is known by its address alone, so it must stay alive at that address until finish
    // has walked to it. try_emplace keeps an earlier entry: a second call for the same owner goes
    // on in the storage the first one made.
    auto [it, added] = pending_.try_emplace(&owner, 0);
    if (added)
      it->second =
          compound_.add_storage(CompoundWriter::kUnplaced, "", CompoundWriter::kNoKey, owner.class_def().id);
    const std::uint32_t storage = it->second;
    // Has to come out the same as the name write_object builds for this property, because elements
    // written here and elements written there share one collection and one index.
    const std::string name = stored::collection_name(property_name(owner, pid), pid);
    const bool is_set = p->form == Form::strong_set;
    for (ObjectPtr& child : p->objects) {
      if (is_set) {
        auto key = identity_key(*child);
        if (!key || key->size() != p->key_size) return kBadProperty;
        // For a strong set p->data is the row of keys of written elements, key i starting at i *
        // key_size. The child is gone when the index is encoded, so its key has to be kept here.
        p->data.insert(p->data.end(), key->begin(), key->end());
        // Made on first use. Object::append_strong looks in it to refuse a child whose key belongs
        // to an element that is no longer in memory.
        if (!p->written_keys) p->written_keys = std::make_unique<std::unordered_set<std::string>>();
        p->written_keys->emplace(key->begin(), key->end());
      }
      // The running count is also the element's local key. With p->written at 3, two children
      // become elements 3 and 4 and the count ends at 5. A child that had a collection of its own
      // written out early is placed at this point by write_storage.
      if (Hr hr = write_storage(storage, name, p->written, *child); failed(hr)) return hr;
      ++p->written;
      // Frees the child as soon as it is stored, so a pointer that append_strong returned for it
      // is dangling from here on.
      child.reset();
    }
    p->objects.clear();
    return kOk;
  }

  // Walks the meta dictionary and the header with everything below them, then writes the root's
  // own two streams. The walks come first because they fill paths_ through tag_for and empty
  // pending_ through write_storage; the streams and the pending check depend on both being
  // complete.
  Hr finish(const Object& meta, const Object& header) {
    if (Hr hr = write_storage(CompoundWriter::kRoot, "MetaDictionary-1", CompoundWriter::kNoKey, meta);
        failed(hr))
      return hr;
    if (Hr hr = write_storage(CompoundWriter::kRoot, "Header-2", CompoundWriter::kNoKey, header); failed(hr))
      return hr;
    if (!pending_.empty()) return kWriteFault;  // written-out elements whose owner never reached the file
    const auto meta_name = stored::encode_name("MetaDictionary-1");
    const auto header_name = stored::encode_name("Header-2");
    const stored::StoredProperty props[] = {{pid::kRootMetaDictionary, stored::kSfStrong, meta_name},
                                            {pid::kRootHeader, stored::kSfStrong, header_name}};
    if (Hr hr = compound_.add_stream(CompoundWriter::kRoot, "properties", CompoundWriter::kNoKey,
                                     stored::encode_properties(props));
        failed(hr))
      return hr;
    // Written after both walks: a stream encoded earlier would lack the paths of targets whose
    // tags already stand in stored weak references.
    if (Hr hr = compound_.add_stream(CompoundWriter::kRoot, "referenced properties", CompoundWriter::kNoKey,
                                     stored::encode_referenced(paths_));
        failed(hr))
      return hr;
    return compound_.finish(cls::kRoot, kSignature4K);
  }

 private:
  // Falls back to a fixed word for a pid that the object's class chain does not define, so such a
  // collection still gets a name; the callers pass the pid to collection_name beside it.
  static std::string property_name(const Object& object, std::uint16_t pid) {
    const PropertyDef* def = object.class_def().find_property(pid);
    return def != nullptr ? def->name : "Property";
  }

  // Turns a reference target into its tag, the position of its path in paths_. The first target
  // asked for gets 0, a different one gets 1, and asking for the first again gives 0. Entries must
  // not be removed or reordered, since tags already written would then point to other paths.
  std::uint16_t tag_for(RefTarget target) {
    auto path = stored::target_path(target);
    for (size_t i = 0; i < paths_.size(); ++i) {
      if (paths_[i] == path) return static_cast<std::uint16_t>(i);
    }
    paths_.push_back(path);
    return static_cast<std::uint16_t>(paths_.size() - 1);
  }

  // Gives the object a storage under its parent and then writes its content. An object with a
  // pending storage has that one placed instead of a second one created, which keeps the elements
  // already written in it. Calls write_object, which calls back here for each child.
  Hr write_storage(std::uint32_t parent, std::string_view base, std::uint32_t key, const Object& object) {
    std::uint32_t storage;
    if (auto it = pending_.find(&object); it != pending_.end()) {
      storage = it->second;
      // Taking the entry out is what lets finish see that nothing is left over: an entry still
      // there after the walks belongs to an owner that no walk reached.
      pending_.erase(it);
      compound_.place(storage, parent, base, key);
    } else {
      storage = compound_.add_storage(parent, base, key, object.class_def().id);
    }
    return write_object(storage, object);
  }

  // Stores one object: child storages and index streams go out while the properties are walked,
  // and the "properties" stream that names them goes last. An error returns at once and leaves
  // what was already handed to the compound writer.
  Hr write_object(std::uint32_t storage, const Object& object) {
    std::vector<std::vector<std::uint8_t>> values;
    values.reserve(object.properties().size());
    std::vector<stored::StoredProperty> props;
    props.reserve(object.properties().size());
    for (const Property& p : object.properties()) {
      std::uint16_t form = stored::kSfData;
      std::vector<std::uint8_t> value;
      switch (p.form) {
        case Form::data:
          value = p.data;
          break;
        case Form::strong: {
          form = stored::kSfStrong;
          // A single strong reference must hold its object; an empty one is an error here, unlike
          // an empty vector or set, which is written with an index of zero entries.
          if (p.objects.empty()) return kBadProperty;
          const std::string name = stored::collection_name(property_name(object, p.pid), p.pid);
          if (Hr hr = write_storage(storage, name, CompoundWriter::kNoKey, *p.objects.front()); failed(hr))
            return hr;
          value = stored::encode_name(name);
          break;
        }
        case Form::strong_vector:
        case Form::strong_set: {
          const bool is_set = p.form == Form::strong_set;
          form = is_set ? stored::kSfStrongSet : stored::kSfStrongVector;
          const std::string name = stored::collection_name(property_name(object, p.pid), p.pid);
          stored::StrongIndex index;
          // Elements written out early come first, those still in memory after them. With written
          // at 3 and two objects left, count is 5: entries 0 to 2 take their keys from p.data,
          // entries 3 and 4 from objects[0] and objects[1].
          const auto count = static_cast<std::uint32_t>(p.written + p.objects.size());
          // Local keys run from 0 to count - 1 without gaps, so count itself is the next free one.
          index.first_free = count;
          index.key_pid = p.key_pid;
          index.key_size = p.key_size;
          index.entries.resize(count);
          for (std::uint32_t i = 0; i < count; ++i) {
            auto& e = index.entries[i];
            e.local_key = i;
            if (!is_set) continue;
            if (i < p.written) {
              // Reads back what write_out appended. For 32-byte keys, element 2 covers bytes 64 to
              // 95. The size_t product keeps the offset from wrapping at 32 bits in a large set.
              const auto at = p.data.begin() + static_cast<std::ptrdiff_t>(std::size_t{i} * p.key_size);
              e.key.assign(at, at + p.key_size);
            } else {
              auto k = identity_key(*p.objects[i - p.written]);
              // The index states one key size for the whole set, so an element without a key or
              // with one of another length stops the save.
              if (!k || k->size() != p.key_size) return kBadProperty;
              e.key = std::move(*k);
            }
          }
          for (std::uint32_t i = 0; i < p.objects.size(); ++i) {
            // Continues the numbering after the early elements, so these storages match the local
            // keys given in the index above.
            if (Hr hr = write_storage(storage, name, p.written + i, *p.objects[i]); failed(hr)) return hr;
          }
          if (Hr hr = compound_.add_stream(storage, name + " index", CompoundWriter::kNoKey,
                                           stored::encode_strong_index(index, is_set));
              failed(hr))
            return hr;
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
          const std::string name = stored::collection_name(property_name(object, p.pid), p.pid);
          stored::WeakIndex index{tag_for(p.target), p.key_pid, p.key_size, p.data};
          // The keys lie end to end in p.data: 48 bytes with a key size of 16 make 3 references. A
          // key size of 0 counts as none and avoids a division by zero.
          std::uint32_t count = p.key_size == 0 ? 0 : static_cast<std::uint32_t>(p.data.size() / p.key_size);
          if (Hr hr = compound_.add_stream(storage, name + " index", CompoundWriter::kNoKey,
                                           stored::encode_weak_index(index, count));
              failed(hr))
            return hr;
          value = stored::encode_name(name);
          break;
        }
      }
      // Applies to the bytes kept in the property itself, so in effect to plain data and weak
      // keys; 65535 bytes still pass. Collections store just their name here, with the contents in
      // streams and storages of their own.
      if (value.size() > 0xFFFF) return kBadSize;
      values.push_back(std::move(value));
      props.push_back({p.pid, form, {}});
    }
    // Values are attached in a second pass, once the vector holding them has stopped growing.
    // props and values have the same length and order because the loop above pushes to both
    // together.
    for (size_t i = 0; i < props.size(); ++i) props[i].value = values[i];
    return compound_.add_stream(storage, "properties", CompoundWriter::kNoKey,
                                stored::encode_properties(props));
  }

  CompoundWriter compound_;
  // Storages made by write_out whose owner has not been placed yet, keyed by the owner's address.
  std::unordered_map<const Object*, std::uint32_t> pending_;
  // Target paths in the order of first use; the position is the tag stored in weak references.
  std::vector<std::vector<std::uint16_t>> paths_;
};

namespace {

// ---- reading

class Loader {
 public:
  explicit Loader(Dictionary& dict) : dict_(dict) {}

  // Loads in the order the data depends on: class id of the root, table of reference targets,
  // names of the two top objects, meta dictionary, then header. On failure meta may already be set
  // while header is not, so the caller must go by the result.
  Hr load_root(GsfInfile* root, ObjectPtr& meta, ObjectPtr& header) {
    std::uint8_t clsid[16];
    if (!gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(root), clsid) ||
        Auid::from_bytes(std::span<const std::uint8_t, 16>(clsid, 16)) != cls::kRoot) {
      return kNotAafFile;
    }
    std::vector<std::uint8_t> refs;
    // Read before any object, since load_child turns the tag of a weak reference into a target by
    // looking in targets_.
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
    // A root without both names, or with one stored in another form, counts as some other kind of
    // file rather than as a damaged one.
    if (!meta_name || !header_name) return kNotAafFile;
    // The meta dictionary first: it names the classes and properties the rest uses.
    if (Hr hr = load_child(root, *meta_name, 1, meta); failed(hr)) return hr;
    if (!meta->is_a(cls::kMetaDictionary)) return kCorruptFile;
    // Has to run between the two loads. Objects under the header are bound to their ClassDef when
    // they are created, so classes learned later would come too late for them.
    learn_classes(*meta);
    if (Hr hr = load_child(root, *header_name, 1, header); failed(hr)) return hr;
    if (!header->is_a(cls::kHeader)) return kCorruptFile;
    return kOk;
  }

 private:
  Hr read_stream(GsfInfile* dir, const std::string& name, std::vector<std::uint8_t>& out) {
    GPtr<GsfInput> s(gsf_infile_child_by_name(dir, name.c_str()));
    if (!s) return kCorruptFile;
    // libgsf gives a child count of -1 for a stream, so 0 or more means the name belongs to a
    // storage. load_child makes the opposite test.
    if (GSF_IS_INFILE(s.get()) && gsf_infile_num_children(GSF_INFILE(s.get())) >= 0) return kCorruptFile;
    gsf_off_t size = gsf_input_size(s.get());
    // Bounds the allocation below by the limit for a whole file, whatever length the directory
    // entry claims.
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxFileBytes) return kCorruptFile;
    out.resize(static_cast<size_t>(size));
    // An empty stream skips the read and gives kOk with out empty; whether that is acceptable is
    // left to the decoder.
    if (size > 0 && gsf_input_read(s.get(), static_cast<size_t>(size), out.data()) == nullptr)
      return kCorruptFile;
    return kOk;
  }

  // Builds the object stored under name in dir, with all it owns, by calling itself for each
  // strong child. out is set at the very end, so a failed load hands back no partial object; what
  // was built so far is freed on return.
  Hr load_child(GsfInfile* dir, const std::string& name, int depth, ObjectPtr& out) {
    if (depth > kMaxStorageDepth) return kFileTooLarge;
    // The depth test alone would not bound the work: storages can be looked up under several
    // properties, so the number of objects can multiply at each level.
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
      // An unknown class does not stop the load. It is added without a name, so that later objects
      // with the same id share the entry, and placed under InterchangeObject because
      // add_file_class sets no parent.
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
          // Keeps the order of the index. The storage name comes from the entry's local key and
          // not from its position, since local keys in a file may have gaps.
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
          // A tag outside the table gives an unknown target instead of an error; the key is still
          // kept, so the rest of the file stays readable.
          p.target = ref->tag < targets_.size() ? targets_[ref->tag] : RefTarget::unknown;
          p.key_pid = ref->key_pid;
          // The size is taken before the move on the next line, which empties ref->key.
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
        // These forms are kept as the raw bytes found in the "properties" stream. For the stream
        // forms that means the stream itself is not opened here.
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
      // Added directly rather than through the setters, so a property that the class does not
      // define is kept as well.
      object->properties().push_back(std::move(p));
    }
    out = std::move(object);
    return kOk;
  }

  // Classes and registered properties that the file's meta dictionary names.
  void learn_classes(const Object& meta) {
    // Parents are noted here and linked after the loop, because a class may be listed before the
    // class it derives from.
    std::map<Auid, Auid> parents;
    for (const auto& cd : meta.strong_items(pid::kMetaClassDefinitions)) {
      auto id = cd->get_auid(pid::kMetaIdentification);
      if (!id) continue;
      std::string name = ascii(cd->get_string(pid::kMetaName).value_or(u""));
      // A class that is already known keeps its name, parent and concrete flag; the file can only
      // add properties to it.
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
        // Skips incomplete definitions, pids below the dynamic range, and ids registered before,
        // so that the first definition of an id wins.
        if (!pid || !pid_id || *pid < kLowestDynamicPid || dict_.registered_property(*pid_id) != nullptr)
          continue;
        Auid type;
        // The type may be stored as plain data, the way File::save writes it, or as a weak
        // reference with a 16-byte key. With neither, type keeps its default value.
        if (auto t = pd->get_auid(pid::kPropertyType)) {
          type = *t;
        } else if (auto key = pd->weak_key(pid::kPropertyType); key && key->size() == 16) {
          type = Auid::from_bytes(std::span<const std::uint8_t, 16>(key->data(), 16));
        }
        dict_.add_file_property(c, *pid_id, ascii(pd->get_string(pid::kMetaName).value_or(u"")), *pid,
                                Form::data, type, true);
      }
    }
    // Works in order of id, and the is_a test breaks loops. If A names B and B names A, A is
    // handled first: B has no parent yet, so A goes under B. For B, A is now a kind of B, so B
    // goes under InterchangeObject.
    for (const auto& [id, parent] : parents) {
      auto* c = const_cast<ClassDef*>(dict_.lookup_class(id));
      const ClassDef* p = dict_.lookup_class(parent);
      // A class that names itself (or nothing known) hangs under InterchangeObject.
      if (p == nullptr || p == c || p->is_a(id)) p = dict_.lookup_class(cls::kInterchangeObject);
      c->parent = p;
    }
  }

  // Replaces each UTF-16 unit from 0x80 up by one question mark, so a character stored as a
  // surrogate pair becomes two.
  static std::string ascii(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }

  Dictionary& dict_;
  std::vector<RefTarget> targets_;
  std::size_t objects_ = 0;
};

// Widens each byte to one UTF-16 unit, which is right for ASCII text; UTF-8 sequences would not be
// decoded.
std::u16string ascii16(std::string_view s) {
  return std::u16string(s.begin(), s.end());
}

ObjectPtr must(HrResult<ObjectPtr> r) {
  // Creating baseline classes cannot fail; a failure is a broken table.
  if (!r) std::abort();
  return std::move(*r);
}

// Makes a random identifier in the layout of a version 4 UUID.
Auid random_auid() {
  std::random_device rd;
  Auid a;
  a.data1 = rd();
  std::uint32_t r1 = rd();
  a.data2 = static_cast<std::uint16_t>(r1);
  // The upper half of r1 keeps 12 random bits and gets version 4 on top: with r1 = 0xABCD1234,
  // data2 is 0x1234 and data3 is 0x4BCD.
  a.data3 = static_cast<std::uint16_t>(((r1 >> 16) & 0x0FFF) | 0x4000);
  std::uint32_t r2 = rd(), r3 = rd();
  for (int i = 0; i < 4; ++i) {
    a.data4[i] = static_cast<std::uint8_t>(r2 >> (8 * i));
    a.data4[4 + i] = static_cast<std::uint8_t>(r3 >> (8 * i));
  }
  // Sets the two variant bits to binary 10 and keeps the lower six, so 0xFF becomes 0xBF.
  a.data4[0] = static_cast<std::uint8_t>((a.data4[0] & 0x3F) | 0x80);
  return a;
}

// Needs a dictionary object attached to dict, as register_def refuses the definition otherwise.
// The id is set before registering because the set takes it as the element's key.
void add_definition(Dictionary& dict, RefTarget target, const Auid& class_id, const Auid& id,
                    std::string_view name, std::string_view description) {
  ObjectPtr def = must(dict.create_instance(class_id));
  def->set_auid(pid::kDefIdentification, id);
  def->set_string(pid::kDefName, ascii16(name));
  def->set_string(pid::kDefDescription, ascii16(description));
  dict.register_def(target, std::move(def));
}

}  // namespace

File::File() : dictionary_(std::make_unique<Dictionary>()) {}

File::~File() {
  discard();
}

// Gives up a file being written; one opened for reading is left as it is. The writer goes first,
// since it owns the output file that create_new moved into it, and the placement then undoes its
// work with that writer gone. A second call finds both pointers empty.
void File::discard() {
  if (!writable_) return;
  closed_ = true;
  writer_.reset();
  placement_.reset();  // undoes what it has not finished
}

HrResult<std::unique_ptr<File>> File::create_new(const std::filesystem::path& path,
                                                 const ProductInfo& product) {
  std::unique_ptr<File> f(new File());
  file::File out;
  auto placement = Placement::begin(path, out);
  if (!placement) return std::unexpected(placement.error());
  f->placement_ = std::move(*placement);
  f->writer_ = std::make_unique<ObjectWriter>(std::move(out));
  // From here on the destructor calls discard with effect, so each early end of the File's life
  // drops the unfinished output.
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
    // The set is added by hand so that it exists, with its key, even if no mob is ever appended.
    // Key pid and size must agree with strong_set_key in model.cpp.
    Property mobs;
    mobs.pid = pid::kContentMobs;
    mobs.form = Form::strong_set;
    mobs.key_pid = pid::kMobId;
    mobs.key_size = 32;
    content->properties().push_back(std::move(mobs));
  }
  (void)h.set_strong(pid::kHeaderContent, std::move(content));
  // The child is created and owned by the header first, then attached, and the definitions below
  // follow because they are stored in it. The raw pointer stays good while the header keeps this
  // object.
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
  // Four 16-bit numbers, low byte first, and one release byte make 9 bytes; a major of 0x0102 is
  // stored as 02 01.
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
  // Opened without waiting, so a FIFO or a device is refused, not waited on.
  auto in = file::File::open(path, file::Open::read | file::Open::nonblocking);
  if (!in) return std::unexpected(hr_from_errno(in.error().code, kReadFault));
  auto info = in->info();
  if (!info || info->kind != file::FileKind::regular) return std::unexpected(kNotAafFile);
  if (!in->set_blocking()) return std::unexpected(kReadFault);
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (info->size > kMaxFileBytes) return std::unexpected(kFileTooLarge);
  std::vector<std::uint8_t> bytes(static_cast<size_t>(info->size));
  auto read = in->read_full_at(0, bytes);
  // A file that shrank after info was taken gives fewer bytes than expected and is refused, not
  // parsed in part.
  if (!read || *read != bytes.size()) return std::unexpected(kReadFault);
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
  // Handlers belong to the whole process, and each g_log_set_handler call adds another one, hence
  // the single run however many files are opened.
  std::call_once(once, [] {
    auto drop = [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {};
    for (const char* domain : {static_cast<const char*>(nullptr), "libgsf", "libgsf:msole", "libgsf:utils"}) {
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), drop, nullptr);
    }
  });
}

namespace {

// The root entry of a compound file has no siblings. libgsf builds the
// siblings of a damaged one without a parent and never frees them, so such a
// file is refused before it reaches the library.
bool root_entry_has_siblings(std::span<const std::uint8_t> bytes) {
  // Reads a little-endian 32-bit value and does no bounds check. The header offsets used below
  // rely on load having refused inputs under 512 bytes first.
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
  const unsigned shift = bytes[0x1E] | bytes[0x1F] << 8;
  if (shift != 9 && shift != 12) return false;  // the library refuses the header itself
  // Sector 0 starts one sector into the file: with shift 9 a directory at sector 0 lies at byte
  // 512, with shift 12 at 4096. The sum is made in 64 bits, so sector 0xFFFFFFFF does not wrap to
  // 0.
  const std::uint64_t root = (std::uint64_t{u32(0x30)} + 1) << shift;
  if (root + 128 > bytes.size()) return false;
  // The left and right sibling fields of the 128-byte root entry; both must hold the "none" value.
  return u32(root + 0x44) != kNoStream || u32(root + 0x48) != kNoStream;
}

}  // namespace

Hr File::load(std::span<const std::uint8_t> bytes) {
  quiet_library_log();
  if (bytes.size() < 512 || bytes.size() > kMaxFileBytes) return kNotAafFile;
  if (root_entry_has_siblings(bytes)) return kCorruptFile;
  // FALSE leaves the buffer with the caller and makes no copy, so bytes must outlive input and
  // ole. Both end with this function, and the Loader copies what it keeps.
  GPtr<GsfInput> input(gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE));
  if (!input) return kNotAafFile;
  GError* err = nullptr;
  GPtr<GsfInfile> ole(gsf_infile_msole_new(input.get(), &err));
  if (err != nullptr) g_error_free(err);
  if (!ole) return kNotAafFile;
  Loader loader(*dictionary_);
  if (Hr hr = loader.load_root(ole.get(), meta_dictionary_, header_); failed(hr)) return hr;
  // A header without a dictionary still loads; lookups of definitions then find nothing, because
  // no dictionary object is attached.
  if (Object* d = header_->strong(pid::kHeaderDictionary); d != nullptr && d->is_a(cls::kDictionary)) {
    dictionary_->attach(*d);
  }
  closed_ = false;
  return kOk;
}

// Declares the extended classes in the meta dictionary and writes all remaining objects. Works
// once: after a success, further save and write_out calls give kFileClosed. The result reaches its
// final path through close or place.
Hr File::save() {
  if (!writable_ || closed_ || saved_) return kFileClosed;
  // Registered properties are declared in the meta dictionary, on the class
  // they extend, so readers know their names and types.
  Dictionary& dict = *dictionary_;
  // Both sets are rebuilt from nothing. They are added with their key even if they stay empty,
  // because append_strong creates a set only when it has an element for it.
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
    // A class without a parent names itself, which is how the baseline table marks its root too.
    auto parent_key = (c->parent != nullptr ? c->parent->id : c->id).bytes();
    cd->set_weak_key(pid::kClassParent, pid::kMetaIdentification, parent_key);
    cd->set_bool(pid::kClassIsConcrete, c->concrete);
    for (const PropertyDef* p : c->properties) {
      // Baseline properties without a known id have nothing to be declared under, so they are left
      // out.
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
  if (Hr hr = writer_->finish(*meta_dictionary_, *header_); failed(hr)) return hr;
  saved_ = true;
  return kOk;
}

Hr File::write_out(Object& owner, std::uint16_t pid) {
  if (!writable_ || closed_ || saved_) return kFileClosed;
  return writer_->write_out(owner, pid);
}

// Ends the file's use. A saved file is put in place; a written but unsaved one is dropped, still
// with kOk, so save has to come first. A second call gives kFileClosed.
Hr File::close() {
  if (closed_) return kFileClosed;
  if (!writable_ || !saved_) {
    discard();
    closed_ = true;
    return kOk;
  }
  if (Hr hr = placement_->put_in_place(); failed(hr)) {
    discard();
    return hr;
  }
  closed_ = true;
  writer_.reset();
  placement_.reset();
  return kOk;
}

// Like close for a saved file, except that placement_ is kept alive on success. A call of keep has
// to follow before this File is destroyed, as the destructor resets a placement that was not kept.
Hr File::place() {
  if (!writable_ || closed_ || !saved_) return kFileClosed;
  if (Hr hr = placement_->put_in_place_keeping_older(); failed(hr)) {
    discard();
    return hr;
  }
  closed_ = true;
  writer_.reset();
  return kOk;
}

void File::keep() {
  // Acts just between a successful place and the end of the File: before place closed_ is false,
  // and close or discard leave no placement.
  if (!placement_ || !closed_) return;
  placement_->keep();
  placement_.reset();
}

}  // namespace rovuvirod::platform::aaf
