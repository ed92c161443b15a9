#pragma once

// What the labels of conditions and actions share: the names of accounts and mailboxes as the
// mail library gives them, and what a label shows when the library has none. Used only inside
// model/. Takes no locks; the mail library is asked on the calling thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mail/host/mail_library.h"

namespace labels {

// The installed mail library, or null when none is installed (as in the command-line tools).
[[nodiscard]] mailhost::MailLibrary* installedMailLibrary();

// The account with this URL text; null when it cannot be found or no library is installed.
[[nodiscard]] std::shared_ptr<mailhost::MailAccount> findAccount(std::string_view url);

// `name` when the library gave one; otherwise the stored URL text, so a person still sees which
// account or mailbox is meant, or "(none)" when that is empty too.
[[nodiscard]] std::string nameOr(const std::optional<std::string>& name, const std::string& url);

// The display name of the account with this URL text, with the fallback of nameOr.
[[nodiscard]] std::string accountDisplayName(const std::string& url);

// `name` when the library gave one for the mailbox with URL text `mailboxURL`; otherwise the
// part of that URL below the account's URL ("Work/Invoices" of "imap://a/Work/Invoices" in
// account "imap://a"), so "<account>/<mailbox>" still reads as a path, or nameOr's fallback when
// the URL does not lie below the account's.
[[nodiscard]] std::string mailboxNameOr(const std::optional<std::string>& name,
                                        std::string_view accountURL, const std::string& mailboxURL);

// The last component of `path` without its extension: "/a/b/new-mail.caf" gives "new-mail".
[[nodiscard]] std::string lastComponentWithoutExtension(std::string_view path);

}  // namespace labels
