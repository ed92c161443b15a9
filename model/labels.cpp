#include <filesystem>

#include "model/labels_p.h"
#include "platform/exception.h"

namespace labels {

mailhost::MailLibrary* installedMailLibrary() {
  // mailLibrary() throws only when no library is installed; a label then treats every account
  // and mailbox as not found instead of failing.
  try {
    return &mailhost::mailLibrary();
  } catch (const platform::Exception&) {
    return nullptr;
  }
}

std::shared_ptr<mailhost::MailAccount> findAccount(std::string_view url) {
  auto* library = installedMailLibrary();
  return library ? library->accountWithURLString(url) : nullptr;
}

std::string nameOr(const std::optional<std::string>& name, const std::string& url) {
  if (name) return *name;
  return url.empty() ? std::string("(none)") : url;
}

std::string accountDisplayName(const std::string& url) {
  auto account = findAccount(url);
  return nameOr(account ? account->displayName() : std::nullopt, url);
}

std::string mailboxNameOr(const std::optional<std::string>& name, std::string_view accountURL,
                          const std::string& mailboxURL) {
  if (name) return *name;
  std::string_view below(mailboxURL);
  if (!accountURL.empty() && below.starts_with(accountURL)) {
    below.remove_prefix(accountURL.size());
    // Only whole path components below the account count: "imap://ab/x" is not below "imap://a".
    const bool atComponent = accountURL.ends_with('/') || below.starts_with('/');
    if (below.starts_with('/')) below.remove_prefix(1);
    if (atComponent && !below.empty()) return std::string(below);
  }
  return nameOr(std::nullopt, mailboxURL);
}

std::string lastComponentWithoutExtension(std::string_view path) {
  // Trailing slashes do not end a component: "/a/b/" names "b".
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return std::string(path);
  return std::filesystem::path(path).filename().stem().string();
}

}  // namespace labels
