/*
 * Keeps one process-wide registry of named classes, each with separate selector tables for
 * instance and class operations, and resolves a selector by walking from a class up its superclass
 * chain. One reader-writer lock in the registry covers both the class list and every table:
 * lookups share it, while registering, adding and replacing take it exclusively. Operations are
 * handed out as shared pointers, so a caller can go on using one after the lock is released and
 * even after it has been replaced. Replacing builds the new operation unlocked and then checks
 * that the class's own entry is unchanged before storing it.
 */
#include "platform/hook_runtime.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <cxxabi.h>

#include "platform/exception.h"

namespace platform {

namespace {

// Lets the tables be searched with a string_view without building a string per call.
struct TextHash {
  using is_transparent = void;
  // The hash of a string_view equals that of a std::string with the same characters, so a key
  // stored as a string is found by a view of the same text.
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

using OperationTable =
    std::unordered_map<std::string, runtime_detail::OperationPtr, TextHash, std::equal_to<>>;

// The demangler allocates its result with malloc, so it is copied into a string and released with
// free. If demangling fails, the raw type name is returned, so an error message can still be
// built.
std::string readableType(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || !demangled) return type.name();
  std::string text(demangled);
  std::free(demangled);
  return text;
}

// Formats an operation for error messages: class Foo with selector "greet:" gives "-[Foo greet:]"
// for an instance operation and "+[Foo greet:]" for a class operation.
std::string describe(const HostClass& cls, runtime_detail::Kind kind, std::string_view selector) {
  const char* marker = kind == runtime_detail::Kind::Instance ? "-" : "+";
  return std::string(marker) + "[" + cls.name() + " " + std::string(selector) + "]";
}

}  // namespace

// The two kinds are stored apart, so the same selector may name both an instance and a class
// operation without either hiding the other.
struct HostClass::Table {
  OperationTable instance;
  OperationTable cls;

  OperationTable& of(runtime_detail::Kind kind) {
    return kind == runtime_detail::Kind::Instance ? instance : cls;
  }
};

namespace runtime_detail {

// The process's classes. Classes are never destroyed: extensions keep references to them, and
// calls may still arrive while the process exits.
class Registry {
 public:
  static Registry& the() {
    // Initialisation of a local static is thread-safe, so simultaneous first uses still create a
    // single registry.
    static auto* const registry = new Registry();
    return *registry;
  }

  // Guards every class's operation tables and the class list.
  std::shared_mutex mutex;

  // Needs no lock because the pointer is set during construction and never changes.
  HostClass& root() { return *m_root; }

  HostClass& registerClass(std::string_view name, const HostClass* superclass) {
    if (name.empty()) {
      throw Exception("NSInvalidArgumentException", "A host class needs a name");
    }
    // Null is turned into the root before the comparison below, so registering a name twice
    // without a superclass matches the first registration instead of conflicting with it.
    if (!superclass) superclass = m_root;
    std::unique_lock lock(mutex);
    // The search and the insertion happen under one exclusive lock, so two threads registering the
    // same name cannot both create a class.
    if (const auto found = m_classes.find(name); found != m_classes.end()) {
      HostClass& existing = *found->second;
      if (existing.superclass() == superclass) return existing;
      throw Exception("NSInvalidArgumentException",
                      "Host class " + std::string(name) +
                          " is already registered with superclass " +
                          (existing.superclass() ? existing.superclass()->name() : "(none)"));
    }
    auto* cls = new HostClass(std::string(name), superclass);
    m_classes.emplace(std::string(name), cls);
    return *cls;
  }

  HostClass* lookUp(std::string_view name) {
    std::shared_lock lock(mutex);
    const auto found = m_classes.find(name);
    return found == m_classes.end() ? nullptr : found->second;
  }

 private:
  // The root is the one class built with a null superclass, and that null is what ends every walk
  // up the chain.
  Registry() : m_root(new HostClass(std::string(runtime::kRootClassName), nullptr)) {
    m_classes.emplace(m_root->name(), m_root);
  }

  HostClass* const m_root;
  std::unordered_map<std::string, HostClass*, TextHash, std::equal_to<>> m_classes;
};

void checkSignature(const HostClass& cls, Kind kind, std::string_view selector,
                    const ErasedOperation& operation, const std::type_info& expected) {
  // The comparison is exact, with no allowance for convertible signatures, because functionOf
  // follows it with an unchecked static_cast to the typed operation.
  if (operation.signature() == expected) return;
  throw Exception("NSInvalidArgumentException", describe(cls, kind, selector) + " has signature " +
                                                    readableType(operation.signature()) + ", not " +
                                                    readableType(expected));
}

void throwNotAnswered(const HostClass& cls, Kind kind, std::string_view selector) {
  throw Exception(
      "NSInvalidArgumentException",
      describe(cls, kind, selector) + ": " +
          (kind == Kind::Instance ? "instances do not answer" : "class does not answer") +
          " this selector");
}

}  // namespace runtime_detail

using runtime_detail::Kind;
using runtime_detail::OperationPtr;
using runtime_detail::Registry;

// Defined here, like the destructor, because Table is only declared in the header and unique_ptr
// needs the complete type.
HostClass::HostClass(std::string name, const HostClass* superclass)
    : m_name(std::move(name)), m_superclass(superclass), m_table(std::make_unique<Table>()) {}

HostClass::~HostClass() = default;

bool HostClass::isSubclassOf(const HostClass& other) const {
  for (const HostClass* cls = this; cls; cls = cls->m_superclass) {
    if (cls == &other) return true;
  }
  return false;
}

// The nearest class defining the selector wins. The lock is held for the whole walk and dropped on
// return; the returned shared pointer then keeps the operation alive.
OperationPtr HostClass::find(Kind kind, std::string_view selector) const {
  std::shared_lock lock(Registry::the().mutex);
  for (const HostClass* cls = this; cls; cls = cls->m_superclass) {
    const auto& table = cls->m_table->of(kind);
    if (const auto found = table.find(selector); found != table.end()) return found->second;
  }
  return nullptr;
}

bool HostClass::instancesAnswer(std::string_view selector) const {
  return find(Kind::Instance, selector) != nullptr;
}

bool HostClass::answersClassSelector(std::string_view selector) const {
  return find(Kind::Class, selector) != nullptr;
}

std::optional<std::string> HostClass::instanceTypeEncoding(std::string_view selector) const {
  const auto operation = find(Kind::Instance, selector);
  if (!operation) return std::nullopt;
  return operation->typeEncoding();
}

std::optional<std::string> HostClass::classTypeEncoding(std::string_view selector) const {
  const auto operation = find(Kind::Class, selector);
  if (!operation) return std::nullopt;
  return operation->typeEncoding();
}

// emplace leaves an existing entry untouched and reports false, which gives the add operations
// their refusal to overwrite. Only this class's table is consulted, so an inherited operation does
// not block the add.
bool HostClass::addOperation(Kind kind, std::string_view selector, OperationPtr operation) {
  std::unique_lock lock(Registry::the().mutex);
  return m_table->of(kind).emplace(std::string(selector), std::move(operation)).second;
}

bool HostClass::replaceOperation(Kind kind, std::string_view selector,
                                 const std::type_info& signature, const MakeReplacement& make) {
  // The replacement is made with no lock held, since making it may look up other operations.
  // Should another thread replace the same operation meanwhile, the replacement made from the
  // stale previous implementation is dropped and made again, so no hook is ever lost.
  for (;;) {
    OperationPtr own;
    {
      std::shared_lock lock(Registry::the().mutex);
      const auto& table = m_table->of(kind);
      if (const auto found = table.find(selector); found != table.end()) own = found->second;
    }
    // `own` stays null when the selector is only inherited, which tells the maker to forward to
    // the superclass; `answered` still supplies the signature and encoding to check and keep.
    const OperationPtr answered = own ? own : find(kind, selector);
    if (!answered) return false;
    runtime_detail::checkSignature(*this, kind, selector, *answered, signature);
    OperationPtr replacement = make(own, answered->typeEncoding());

    std::unique_lock lock(Registry::the().mutex);
    auto& table = m_table->of(kind);
    const auto found = table.find(selector);
    const OperationPtr current = found == table.end() ? nullptr : found->second;
    // Identity of the pointers shows whether the entry changed. Holding `own` keeps the old
    // operation alive, so its address cannot be reused by a new one. For an inherited selector
    // both are null unless another thread has added an entry in the meantime.
    if (current != own) continue;
    if (found == table.end()) {
      table.emplace(std::string(selector), std::move(replacement));
    } else {
      // `own` still refers to the old operation and is released after the lock, so its destructor
      // does not run while the tables are locked.
      found->second = std::move(replacement);
    }
    return true;
  }
}

namespace runtime {

HostClass& rootClass() { return Registry::the().root(); }

HostClass& registerClass(std::string_view name, const HostClass* superclass) {
  return Registry::the().registerClass(name, superclass);
}

HostClass* lookUpClass(std::string_view name) { return Registry::the().lookUp(name); }

}  // namespace runtime

}  // namespace platform
