// The AAF object model: class, property and type definitions, objects with
// their stored properties, the dictionary of a file, and the file itself.
//
// An Object owns the objects its strong references hold; weak references
// hold the identifying key of their target, which the Dictionary resolves.
// A File owns the whole tree. Objects are heap-allocated and never move, so
// a raw pointer to one stays valid while the tree that owns it lives.
//
// Every operation that can fail answers with a result code (types.h) the way
// the AAF toolkit's interfaces do: callers report the code with a step text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rovuvirod/platform/aaf/types.h"

namespace rovuvirod::platform::aaf {

// How a property is stored.
enum class Form : std::uint8_t {
  data,           // bytes of a value type
  strong,         // one owned object
  strong_vector,  // owned objects in order
  strong_set,     // owned objects identified by a key property
  weak,           // the key of an object in a referenced set
  weak_vector,
  weak_set,
};

// The sets that weak references may point into.
enum class RefTarget : std::uint8_t {
  none,
  class_defs,
  type_defs,
  data_defs,
  operation_defs,
  parameter_defs,
  interpolation_defs,
  container_defs,
  codec_defs,
  plugin_defs,
  klv_data_defs,
  tagged_value_defs,
  unknown,  // a target this model does not know (read files only)
};

struct ClassDef;

struct TypeDef {
  Auid id;
  std::string name;
};

struct PropertyDef {
  Auid id;  // zero for baseline properties whose identifier is not kept
  std::string name;
  std::uint16_t pid = 0;
  Form form = Form::data;
  RefTarget target = RefTarget::none;  // weak references and strong sets
  bool optional = true;
  bool unique = false;  // the key of its objects (MobID)
  Auid type;            // kept for registered properties and those of extensible classes
  const ClassDef* owner = nullptr;
};

struct ClassDef {
  Auid id;
  std::string name;
  const ClassDef* parent = nullptr;  // null only for the root of the hierarchy
  bool concrete = false;
  std::vector<const PropertyDef*> properties;  // own, baseline then registered
  bool extended = false;                       // has properties registered in this file

  bool is_a(const Auid& class_id) const;
  const PropertyDef* find_property(std::uint16_t pid) const;  // own or inherited
  const PropertyDef* find_property(const Auid& id) const;     // own or inherited
};

class Object;
using ObjectPtr = std::unique_ptr<Object>;

// One stored property of an object.
//
// A strong collection of a file being written may have handed its first
// elements to the file already (File::write_out): `written` counts them, and
// `objects` holds the ones after them. A strong set keeps the keys of those
// written, in order, in `data`, and in `written_keys` to find them.
struct Property {
  std::uint16_t pid = 0;
  Form form = Form::data;
  RefTarget target = RefTarget::none;
  std::uint8_t key_size = 0;
  std::uint16_t key_pid = 0;       // weak references and strong sets
  std::uint32_t written = 0;       // strong collections
  std::vector<std::uint8_t> data;  // data: the value; weak: the key; weak sets: keys back to back
  std::vector<ObjectPtr> objects;  // strong forms
  std::unique_ptr<std::unordered_set<std::string>> written_keys;
};

class Object {
 public:
  explicit Object(const ClassDef& cls);
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object();

  const ClassDef& class_def() const { return *class_; }
  bool is_a(const Auid& class_id) const { return class_->is_a(class_id); }

  const Property* find(std::uint16_t pid) const;
  Property* find(std::uint16_t pid);
  bool has(std::uint16_t pid) const { return find(pid) != nullptr; }
  const std::vector<Property>& properties() const { return props_; }
  std::vector<Property>& properties() { return props_; }
  // Removes a property; true when it was there.
  bool remove(std::uint16_t pid);

  // Value properties. Setters fail with kBadProperty when the object's class
  // does not define the property as a value.
  Hr set_data(std::uint16_t pid, std::span<const std::uint8_t> bytes);
  Hr set_u8(std::uint16_t pid, std::uint8_t v);
  Hr set_u16(std::uint16_t pid, std::uint16_t v);
  Hr set_u32(std::uint16_t pid, std::uint32_t v);
  Hr set_i32(std::uint16_t pid, std::int32_t v) { return set_u32(pid, static_cast<std::uint32_t>(v)); }
  Hr set_i64(std::uint16_t pid, std::int64_t v);
  Hr set_bool(std::uint16_t pid, bool v) { return set_u8(pid, v ? 1 : 0); }
  Hr set_auid(std::uint16_t pid, const Auid& v);
  Hr set_mob_id(std::uint16_t pid, const MobId& v);
  Hr set_rational(std::uint16_t pid, Rational v);
  Hr set_string(std::uint16_t pid, std::u16string_view v);  // stored with its NUL
  Hr set_timestamp_now(std::uint16_t pid);
  Hr set_u32_array(std::uint16_t pid, std::span<const std::uint32_t> v);
  // A value of the indirect type: the value's type and its bytes.
  Hr set_indirect(std::uint16_t pid, const Auid& type, std::span<const std::uint8_t> bytes);

  const std::vector<std::uint8_t>* data(std::uint16_t pid) const;
  std::optional<std::uint8_t> get_u8(std::uint16_t pid) const;
  std::optional<std::uint16_t> get_u16(std::uint16_t pid) const;
  std::optional<std::uint32_t> get_u32(std::uint16_t pid) const;
  std::optional<std::int32_t> get_i32(std::uint16_t pid) const;
  std::optional<std::int64_t> get_i64(std::uint16_t pid) const;
  std::optional<Auid> get_auid(std::uint16_t pid) const;
  std::optional<MobId> get_mob_id(std::uint16_t pid) const;
  std::optional<Rational> get_rational(std::uint16_t pid) const;
  // Up to the first NUL unit; an odd last byte is ignored.
  std::optional<std::u16string> get_string(std::uint16_t pid) const;
  // The type and bytes of an indirect value; nullopt when absent or damaged.
  struct Indirect {
    Auid type;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Indirect> get_indirect(std::uint16_t pid) const;

  // Strong references. The object takes ownership; the raw pointer returned
  // stays valid while this object lives.
  HrResult<Object*> set_strong(std::uint16_t pid, ObjectPtr child);
  HrResult<Object*> append_strong(std::uint16_t pid, ObjectPtr child);
  Object* strong(std::uint16_t pid) const;
  std::span<const ObjectPtr> strong_items(std::uint16_t pid) const;
  // Takes the objects of a strong vector out (the property stays, empty).
  std::vector<ObjectPtr> take_strong_items(std::uint16_t pid);
  // The elements of a strong collection, those written out included.
  std::size_t strong_count(std::uint16_t pid) const;

  // Weak references, by the key of their target.
  Hr set_weak(std::uint16_t pid, const Object& target);
  // A weak reference by key alone (a meta definition this model keeps as data).
  Hr set_weak_key(std::uint16_t pid, std::uint16_t key_pid, std::span<const std::uint8_t> key);
  Hr append_weak(std::uint16_t pid, const Object& target);
  std::optional<std::vector<std::uint8_t>> weak_key(std::uint16_t pid) const;
  std::vector<std::vector<std::uint8_t>> weak_keys(std::uint16_t pid) const;

  // The class definition's property of that pid, checked against the form.
  const PropertyDef* property_def(std::uint16_t pid, Form form) const;

 private:
  Property& slot(const PropertyDef& def);

  const ClassDef* class_;
  std::vector<Property> props_;
};

// The identifying key of a definition or mob as stored (Identification, MobID).
std::optional<std::vector<std::uint8_t>> identity_key(const Object& object);

// What a new file records about the program that made it.
struct ProductInfo {
  std::u16string company_name;
  std::u16string product_name;
  std::optional<std::u16string> version_text;
  Auid product_id;
  std::optional<std::u16string> platform;
  std::uint16_t major = 0, minor = 0, tertiary = 0, patch_level = 0;
  std::uint8_t release_type = 0;
};

// The classes, types and definitions a file knows: the baseline ones plus
// whatever the file registers or holds.
class Dictionary {
 public:
  Dictionary();
  ~Dictionary();
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  const ClassDef* lookup_class(const Auid& id) const;
  const TypeDef* lookup_type(const Auid& id) const;
  // A class seen only in a read file: its name and parent are the file's.
  ClassDef& add_file_class(const Auid& id, std::string name);

  // The object of the given class; fails for abstract or unknown classes.
  HrResult<ObjectPtr> create_instance(const Auid& class_id) const;

  // Registers an optional property on a class (a dynamic pid is assigned).
  HrResult<const PropertyDef*> register_optional_property(const Auid& class_id, const Auid& property_id,
                                                          std::u16string_view name, const Auid& type_id);
  // A property registered in a read file's meta dictionary.
  const PropertyDef* add_file_property(ClassDef& cls, const Auid& id, std::string name, std::uint16_t pid,
                                       Form form, const Auid& type, bool optional);
  const PropertyDef* registered_property(const Auid& property_id) const;

  // Definitions held by the file's dictionary object.
  void attach(Object& dictionary_object) { dict_object_ = &dictionary_object; }
  Object* object() const { return dict_object_; }
  Object* lookup_def(RefTarget target, const Auid& id) const;
  Hr register_def(RefTarget target, ObjectPtr def);
  Object* resolve(RefTarget target, std::span<const std::uint8_t> key) const;

  std::vector<const ClassDef*> extended_classes() const;
  std::vector<const PropertyDef*> registered_properties() const { return registered_order_; }

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
  Object* dict_object_ = nullptr;
  std::vector<const PropertyDef*> registered_order_;
  std::uint16_t next_dynamic_pid_ = 0xFFFF;
};

// The pid of the property of a definition set (Dictionary object) and the
// key property of its elements.
std::uint16_t set_pid(RefTarget target);

class ObjectWriter;

// An AAF file open for writing (new) or for reading.
//
// A new file is written as it is built: write_out() hands finished elements
// of a collection to the file at once, and save() writes the rest. What the
// file holds in memory meanwhile is its directory, some tens of bytes for
// each object written.
class Placement;

class File {
 public:
  // Creates a new file. The bytes go to a temporary sibling of `path` and are
  // renamed into place by a close (or a place) after a successful save, so a
  // failed export never leaves a partial file at `path`.
  static HrResult<std::unique_ptr<File>> create_new(const std::filesystem::path& path,
                                                    const ProductInfo& product);
  // Opens an existing file read-only and reads its objects, within limits.
  static HrResult<std::unique_ptr<File>> open_read(const std::filesystem::path& path);
  // Reads a file's bytes (the fuzz entry).
  static HrResult<std::unique_ptr<File>> open_bytes(std::span<const std::uint8_t> bytes);

  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Object& header() { return *header_; }
  Dictionary& dictionary() { return *dictionary_; }

  // Writes the elements that the strong collection `pid` of `owner` holds
  // now (with all they own) to the file and frees them; they stay its first
  // elements, and later ones follow them. Pointers to them dangle from then
  // on, so only finished elements are written out. `owner` itself is written
  // when save() reaches it: it must be in the file's tree by then.
  Hr write_out(Object& owner, std::uint16_t pid);

  Hr save();
  // After a save, puts the file in place; otherwise discards what was written.
  Hr close();
  // After a save, puts the file in place as close() does, but keeps the file
  // it replaced aside until keep(): a discard() (or the destructor) puts that
  // one back, or empties the path if it held nothing. Fails where the path
  // cannot take the file, the path as it was.
  Hr place();
  // After place(): the new file stays and the one it replaced goes.
  void keep();
  // Drops what was written, saved or not: the path keeps what it held. The
  // destructor of a file neither closed, kept nor discarded does the same.
  void discard();

 private:
  File();
  Hr load(std::span<const std::uint8_t> bytes);

  std::unique_ptr<Dictionary> dictionary_;
  ObjectPtr meta_dictionary_;
  ObjectPtr header_;
  std::unique_ptr<ObjectWriter> writer_;  // new files, until closed
  std::unique_ptr<Placement> placement_;  // new files, until closed, kept or discarded
  bool writable_ = false;
  bool saved_ = false;
  bool closed_ = false;
};

// Makes SIGINT, SIGTERM and SIGHUP undo what an unfinished new file did on
// the disk (its temporary goes; a file it replaced and did not keep comes
// back) before the signal ends the process with its default action.
void undo_unfinished_files_on_termination();

}  // namespace rovuvirod::platform::aaf
