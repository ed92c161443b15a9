#include "mail/host/mail_library.h"

#include <atomic>
#include <utility>

#include "platform/exception.h"

namespace mailhost {
namespace {

std::atomic<std::shared_ptr<MailLibrary>>& installedLibrary() {
  static std::atomic<std::shared_ptr<MailLibrary>> library;
  return library;
}

}  // namespace

MailLibrary& mailLibrary() {
  auto library = installedLibrary().load();
  if (!library) throw platform::Exception("NSInternalInconsistencyException", "no mail library");
  // The holder keeps the library alive until it is replaced, which only start-up and tests do.
  return *library;
}

std::shared_ptr<MailLibrary> setMailLibrary(std::shared_ptr<MailLibrary> library) {
  return installedLibrary().exchange(std::move(library));
}

}  // namespace mailhost
