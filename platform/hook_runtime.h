#pragma once

// The hooking runtime: the process's registry of host classes and their replaceable operations.
//
// A host registers each of its classes by name, with the operations an extension may look up,
// replace or add, keyed by selector text ("messagesWereAdded:forIncrementalLoading:
// earliestReceivedDate:"). Its objects derive from HostObject and call their own operations
// through runtime::call, so a replacement installed by an extension takes effect for every later
// call. An extension's load-time entry looks classes up by name, asks whether an operation is
// answered, replaces one (the replacement is handed the previous implementation, which stays
// callable) or adds one with a type-signature text ("v@:@@").
//
// Operations are C++ callables with a fixed signature. An instance operation of signature
// `R(Args...)` is stored as `std::function<R(HostObject& self, Args...)>`, a class operation as
// `std::function<R(Args...)>`. The signature is checked on every lookup: asking for an
// operation under another signature throws platform::Exception "NSInvalidArgumentException"
// naming both signatures.
//
// Inheritance: a class answers what it defines itself and what its superclasses answer. Every
// class descends from the root class "HostObject", so an operation added there is answered by
// every object.
//
// Threads: registering, adding and replacing are meant for start-up but are safe from any
// thread; lookups and calls may run on any thread at the same time. A call holds no lock while
// the operation runs, so an operation may call others or install hooks. Classes are never
// removed and operations never uninstalled: a HostClass reference stays valid for the life of
// the process.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace platform {

class HostClass;
class HostObject;

namespace runtime_detail {

class Registry;

template <typename Sig>
struct Signature;

template <typename R, typename... Args>
struct Signature<R(Args...)> {
  using Instance = std::function<R(HostObject&, Args...)>;
  using Class = std::function<R(Args...)>;
  using Result = R;
};

// One installed implementation with the type of the callable it holds.
class ErasedOperation {
 public:
  explicit ErasedOperation(std::string typeEncoding) : m_typeEncoding(std::move(typeEncoding)) {}
  virtual ~ErasedOperation() = default;
  ErasedOperation(const ErasedOperation&) = delete;
  ErasedOperation& operator=(const ErasedOperation&) = delete;

  [[nodiscard]] virtual const std::type_info& signature() const = 0;
  [[nodiscard]] const std::string& typeEncoding() const { return m_typeEncoding; }

 private:
  const std::string m_typeEncoding;
};

template <typename Function>
class TypedOperation final : public ErasedOperation {
 public:
  TypedOperation(Function function, std::string typeEncoding)
      : ErasedOperation(std::move(typeEncoding)), m_function(std::move(function)) {}
  [[nodiscard]] const std::type_info& signature() const override { return typeid(Function); }
  [[nodiscard]] const Function& function() const { return m_function; }

 private:
  const Function m_function;
};

using OperationPtr = std::shared_ptr<const ErasedOperation>;

enum class Kind { Instance, Class };

// Throws platform::Exception "NSInvalidArgumentException" naming both signatures unless the
// operation's signature is `expected`.
void checkSignature(const HostClass& cls, Kind kind, std::string_view selector,
                    const ErasedOperation& operation, const std::type_info& expected);

[[noreturn]] void throwNotAnswered(const HostClass& cls, Kind kind, std::string_view selector);

template <typename Function>
const Function& functionOf(const HostClass& cls, Kind kind, std::string_view selector,
                           const OperationPtr& operation) {
  checkSignature(cls, kind, selector, *operation, typeid(Function));
  return static_cast<const TypedOperation<Function>&>(*operation).function();
}

}  // namespace runtime_detail

// The implementation types of an operation of signature `Sig` (for example `void(int)`).
template <typename Sig>
using InstanceImplementation = typename runtime_detail::Signature<Sig>::Instance;
template <typename Sig>
using ClassImplementation = typename runtime_detail::Signature<Sig>::Class;

// One registered host class. Obtained from runtime::registerClass or runtime::lookUpClass; owned
// by the registry.
class HostClass final {
 public:
  HostClass(const HostClass&) = delete;
  HostClass& operator=(const HostClass&) = delete;

  [[nodiscard]] const std::string& name() const { return m_name; }
  // Null only for the root class.
  [[nodiscard]] const HostClass* superclass() const { return m_superclass; }
  // Whether this class is `other` or descends from it.
  [[nodiscard]] bool isSubclassOf(const HostClass& other) const;

  // Whether instances answer `selector`, through this class or a superclass.
  [[nodiscard]] bool instancesAnswer(std::string_view selector) const;
  // Whether the class answers the class selector `selector`, itself or through a superclass.
  [[nodiscard]] bool answersClassSelector(std::string_view selector) const;

  // The type-signature text of the answered operation ("" when it was given none), or nothing
  // when the operation is not answered.
  [[nodiscard]] std::optional<std::string> instanceTypeEncoding(std::string_view selector) const;
  [[nodiscard]] std::optional<std::string> classTypeEncoding(std::string_view selector) const;

  // The implementation that instances answer `selector` with, or an empty function when they do
  // not answer it. Throws platform::Exception when the operation has another signature.
  template <typename Sig>
  [[nodiscard]] InstanceImplementation<Sig> instanceOperation(std::string_view selector) const {
    return implementation<InstanceImplementation<Sig>>(runtime_detail::Kind::Instance, selector);
  }
  template <typename Sig>
  [[nodiscard]] ClassImplementation<Sig> classOperation(std::string_view selector) const {
    return implementation<ClassImplementation<Sig>>(runtime_detail::Kind::Class, selector);
  }

  // Gives the class an operation of its own. Returns false, changing nothing, when the class
  // already defines `selector` itself; an operation answered only through a superclass is
  // overridden. This is how a host defines its operations at registration, and how an
  // extension adds one the class lacks.
  template <typename Sig>
  bool addInstanceOperation(std::string_view selector, InstanceImplementation<Sig> implementation,
                            std::string typeEncoding = {}) {
    return addOperation(runtime_detail::Kind::Instance, selector,
                        makeOperation(std::move(implementation), std::move(typeEncoding)));
  }
  template <typename Sig>
  bool addClassOperation(std::string_view selector, ClassImplementation<Sig> implementation,
                         std::string typeEncoding = {}) {
    return addOperation(runtime_detail::Kind::Class, selector,
                        makeOperation(std::move(implementation), std::move(typeEncoding)));
  }

  // Replaces the operation that instances answer `selector` with. `makeReplacement` is called
  // once with the previous implementation and returns the new one, which usually calls the
  // previous one. When the class answers `selector` only through a superclass, the replacement
  // is installed on this class, and the previous implementation it is handed calls whatever the
  // superclass answers at the time of the call (so later hooks of the superclass are seen).
  // The type-signature text stays that of the replaced operation.
  //
  // Returns false, installing nothing and not calling `makeReplacement`, when instances do not
  // answer `selector`. Throws platform::Exception when the operation has another signature.
  template <typename Sig>
  bool replaceInstanceOperation(
      std::string_view selector,
      const std::function<InstanceImplementation<Sig>(InstanceImplementation<Sig> previous)>&
          makeReplacement) {
    using Function = InstanceImplementation<Sig>;
    return replaceOperation(
        runtime_detail::Kind::Instance, selector, typeid(Function),
        [&](const runtime_detail::OperationPtr& own, const std::string& typeEncoding) {
          Function previous;
          if (own) {
            previous = runtime_detail::functionOf<Function>(*this, runtime_detail::Kind::Instance,
                                                            selector, own);
          } else {
            previous = superForwarder<Sig>(selector);
          }
          return makeOperation(makeReplacement(std::move(previous)), typeEncoding);
        });
  }
  template <typename Sig>
  bool replaceClassOperation(
      std::string_view selector,
      const std::function<ClassImplementation<Sig>(ClassImplementation<Sig> previous)>&
          makeReplacement) {
    using Function = ClassImplementation<Sig>;
    return replaceOperation(
        runtime_detail::Kind::Class, selector, typeid(Function),
        [&](const runtime_detail::OperationPtr& own, const std::string& typeEncoding) {
          Function previous;
          if (own) {
            previous = runtime_detail::functionOf<Function>(*this, runtime_detail::Kind::Class,
                                                            selector, own);
          } else {
            previous = superClassForwarder<Sig>(selector);
          }
          return makeOperation(makeReplacement(std::move(previous)), typeEncoding);
        });
  }

  // Calls the class operation `selector`. Throws platform::Exception
  // "NSInvalidArgumentException" when the class does not answer it or when it has another
  // signature, and passes on whatever the operation throws.
  template <typename Sig, typename... A>
  typename runtime_detail::Signature<Sig>::Result callClass(std::string_view selector,
                                                            A&&... arguments) const {
    using Function = ClassImplementation<Sig>;
    const auto operation = find(runtime_detail::Kind::Class, selector);
    if (!operation) runtime_detail::throwNotAnswered(*this, runtime_detail::Kind::Class, selector);
    const auto& function = runtime_detail::functionOf<Function>(*this, runtime_detail::Kind::Class,
                                                                selector, operation);
    return function(std::forward<A>(arguments)...);
  }

  // The operation this class answers `selector` with (its own or inherited), or null.
  [[nodiscard]] runtime_detail::OperationPtr find(runtime_detail::Kind kind,
                                                  std::string_view selector) const;

 private:
  friend class runtime_detail::Registry;
  struct Table;

  HostClass(std::string name, const HostClass* superclass);
  ~HostClass();

  template <typename Function>
  static runtime_detail::OperationPtr makeOperation(Function function, std::string typeEncoding) {
    return std::make_shared<const runtime_detail::TypedOperation<Function>>(
        std::move(function), std::move(typeEncoding));
  }

  template <typename Function>
  Function implementation(runtime_detail::Kind kind, std::string_view selector) const {
    const auto operation = find(kind, selector);
    if (!operation) return {};
    return runtime_detail::functionOf<Function>(*this, kind, selector, operation);
  }

  // Calls what the superclass answers at the time of the call.
  template <typename Sig>
  InstanceImplementation<Sig> superForwarder(std::string_view selector) const {
    return [super = m_superclass, selector = std::string(selector)](HostObject& self,
                                                                    auto&&... arguments) {
      using Function = InstanceImplementation<Sig>;
      const auto operation = super->find(runtime_detail::Kind::Instance, selector);
      if (!operation) {
        runtime_detail::throwNotAnswered(*super, runtime_detail::Kind::Instance, selector);
      }
      const auto& function = runtime_detail::functionOf<Function>(
          *super, runtime_detail::Kind::Instance, selector, operation);
      return function(self, std::forward<decltype(arguments)>(arguments)...);
    };
  }
  template <typename Sig>
  ClassImplementation<Sig> superClassForwarder(std::string_view selector) const {
    return [super = m_superclass, selector = std::string(selector)](auto&&... arguments) {
      return super->template callClass<Sig>(selector,
                                            std::forward<decltype(arguments)>(arguments)...);
    };
  }

  bool addOperation(runtime_detail::Kind kind, std::string_view selector,
                    runtime_detail::OperationPtr operation);
  using MakeReplacement = std::function<runtime_detail::OperationPtr(
      const runtime_detail::OperationPtr& own, const std::string& typeEncoding)>;
  bool replaceOperation(runtime_detail::Kind kind, std::string_view selector,
                        const std::type_info& signature, const MakeReplacement& make);

  // Constant after construction.
  const std::string m_name;
  const HostClass* const m_superclass;
  // Guarded by the registry's lock.
  const std::unique_ptr<Table> m_table;
};

// An object of a host class. A host's classes derive from it and pass their registered class to
// the constructor; the object keeps it for its life.
class HostObject {
 public:
  explicit HostObject(const HostClass& hostClass) : m_class(&hostClass) {}
  virtual ~HostObject() = default;
  HostObject(const HostObject&) = default;
  HostObject& operator=(const HostObject&) = default;

  [[nodiscard]] const HostClass& hostClass() const { return *m_class; }
  [[nodiscard]] const std::string& className() const { return m_class->name(); }
  // Whether the object's class answers `selector`.
  [[nodiscard]] bool answers(std::string_view selector) const {
    return m_class->instancesAnswer(selector);
  }

 private:
  const HostClass* m_class;
};

namespace runtime {

// The name of the root class every class descends from.
inline constexpr std::string_view kRootClassName = "HostObject";

[[nodiscard]] HostClass& rootClass();

// Registers a class under `name`, descending from `superclass` (the root class when null), and
// returns it. Registering a name again with the same superclass returns the class already
// registered. Throws platform::Exception "NSInvalidArgumentException" when the name is empty or
// already registered with another superclass.
HostClass& registerClass(std::string_view name, const HostClass* superclass = nullptr);

// The class registered under `name`, or null.
[[nodiscard]] HostClass* lookUpClass(std::string_view name);

// Calls the operation that `self`'s class answers `selector` with, as it is installed at the
// time of the call. Throws platform::Exception "NSInvalidArgumentException" when the class does
// not answer `selector` or when the operation has another signature, and passes on whatever the
// operation throws.
template <typename Sig, typename... A>
typename runtime_detail::Signature<Sig>::Result call(HostObject& self, std::string_view selector,
                                                     A&&... arguments) {
  using Function = InstanceImplementation<Sig>;
  const HostClass& cls = self.hostClass();
  const auto operation = cls.find(runtime_detail::Kind::Instance, selector);
  if (!operation) runtime_detail::throwNotAnswered(cls, runtime_detail::Kind::Instance, selector);
  const auto& function = runtime_detail::functionOf<Function>(cls, runtime_detail::Kind::Instance,
                                                              selector, operation);
  return function(self, std::forward<A>(arguments)...);
}

}  // namespace runtime

}  // namespace platform
