/*
 * Makes a program file the user's handler of URL schemes by writing two key files: a desktop entry
 * that starts the program, then mimeapps.list, which refers to that entry by its id.
 * register_url_schemes finds the running program's file and passes it to register_url_schemes_for,
 * which does the work. Both files are built in memory with GKeyFile and go through write, which
 * leaves a file alone when it is already right. A failure at the second file leaves the first in
 * place, and a repeated call carries on from there.
 */
#include "platform/deep_link.h"

#include "common/known_folders.h"
#include "common/os_error.h"
#include "common/secure_files.h"

#include <glib.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace vexal::ide::platform {
namespace {

struct KeyFileDeleter {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// The kernel's link names the running program whatever the working folder or PATH is. An empty
// result means failure, with the reason in error.
std::string executable_path(std::string& error) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) error = "cannot find the program file: " + common::os_error_text(ec);
  return ec ? std::string() : exe.string();
}

// True when the file already holds exactly what a write would leave there, so
// the start of the program need not rewrite and flush it.
bool already_written(const std::filesystem::path& file, const std::string& data, bool keep_user_setup) {
  struct stat st {};
  // A write replaces a link by a file, and gives a file of ours its mode.
  if (keep_user_setup ? ::stat(file.c_str(), &st) != 0 : ::lstat(file.c_str(), &st) != 0) return false;
  // Comparing the size first avoids reading most changed files, and the kind check keeps the read
  // below away from a FIFO, which could block.
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != data.size()) return false;
  // Must match new_file_mode in write; if the two differed, the entry would be written again on
  // every call.
  if (!keep_user_setup && (st.st_mode & 07777) != 0644) return false;
  std::ifstream in(file, std::ios::binary);
  std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened is neither good nor at its end, so it counts as not written
  // and write goes on to report the real error.
  return in.good() || in.eof() ? held == data : false;
}

bool write(const std::filesystem::path& file, const std::string& data, bool keep_user_setup, std::string& error) {
  if (already_written(file, data, keep_user_setup)) return true;
  common::platform::WriteOptions options;
  options.new_file_mode = 0644;
  options.keep_existing_mode = keep_user_setup;
  options.follow_links = keep_user_setup;  // a linked mimeapps.list (dotfiles) stays linked
  if (auto ec = common::platform::write_file_replacing(file, data, options)) {
    error = "cannot write " + file.string() + ": " + common::os_error_text(ec);
    return false;
  }
  return true;
}

std::string to_data(GKeyFile* k) {
  gsize size = 0;
  gchar* data = g_key_file_to_data(k, &size, nullptr);
  std::string out(data ? data : "", size);
  g_free(data);
  return out;
}

}  // namespace

std::string desktop_entry_id(const std::string& identifier) { return identifier + ".desktop"; }

// Quote, backquote, dollar and backslash get a backslash in front, and a percent sign is doubled
// because Exec uses it for field codes such as %u. The name /opt/a$b 5% becomes "/opt/a\$b 5%%",
// quotes included.
std::string desktop_exec_quote(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a literal percent sign is "%%"
    out += c;
  }
  return out + "\"";
}

bool register_url_schemes(const std::vector<std::string>& schemes, const std::string& identifier,
                          const std::string& display_name, std::string& error) {
  if (schemes.empty()) return true;
  const std::string exe = executable_path(error);
  if (exe.empty()) return false;
  return register_url_schemes_for(exe, schemes, identifier, display_name, error);
}

bool register_url_schemes_for(const std::string& exe, const std::vector<std::string>& schemes,
                              const std::string& identifier, const std::string& display_name, std::string& error) {
  // With no schemes nothing is written and the call succeeds, so an entry without a MIME type is
  // never made.
  if (schemes.empty()) return true;
  auto data = common::platform::roaming_data_folder();
  auto config = common::platform::user_config_folder();
  if (!data || !config) {
    error = "home dir not found";
    return false;
  }
  const std::string id = desktop_entry_id(identifier);

  // The desktop entry that opens the program with the URL as its one argument.
  KeyFile entry(g_key_file_new());
  const char* group = "Desktop Entry";
  g_key_file_set_string(entry.get(), group, "Type", "Application");
  g_key_file_set_string(entry.get(), group, "Name", display_name.c_str());
  g_key_file_set_string(entry.get(), group, "Comment", "Opens vexalide links in Vexal IDE");
  // set_string adds the key file's own escaping on top of the Exec quoting.
  g_key_file_set_string(entry.get(), group, "Exec", (desktop_exec_quote(exe) + " %u").c_str());
  g_key_file_set_boolean(entry.get(), group, "Terminal", FALSE);
  // Keeps the entry out of application menus while it still works as a handler.
  g_key_file_set_boolean(entry.get(), group, "NoDisplay", TRUE);
  std::string mime;
  // Each item ends with a semicolon: schemes "a" and "b" give
  // "x-scheme-handler/a;x-scheme-handler/b;". set_string leaves semicolons unescaped, so they stay
  // separators.
  for (const auto& s : schemes) mime += "x-scheme-handler/" + s + ";";
  g_key_file_set_string(entry.get(), group, "MimeType", mime.c_str());
  const auto applications = *data / "applications";
  if (auto ec = common::platform::create_folders(applications, 0755)) {
    error = "cannot create " + applications.string() + ": " + common::os_error_text(ec);
    return false;
  }
  // The entry goes first, so mimeapps.list is not pointed at an entry that could not be written.
  if (!write(applications / id, to_data(entry.get()), false, error)) return false;

  // The default handler, with every other entry of the list kept.
  const auto list = *config / "mimeapps.list";
  KeyFile apps(g_key_file_new());
  GError* gerr = nullptr;
  // Without these flags, comments and translated keys would be dropped on loading and lost when
  // the list is written back.
  if (!g_key_file_load_from_file(apps.get(), list.c_str(),
                                 static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                 &gerr)) {
    // A missing list is normal, and apps then starts empty. Any other failure has to stop here,
    // because going on would replace the user's list with these entries alone. Both the test and
    // the copy of the message must come before the error is freed.
    const bool missing = g_error_matches(gerr, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    std::string why = gerr ? gerr->message : "unknown error";
    g_clear_error(&gerr);
    if (!missing) {
      error = "cannot read " + list.string() + ": " + why;
      return false;
    }
  }
  for (const auto& s : schemes) {
    const std::string key = "x-scheme-handler/" + s;
    // Takes the place of whatever default the scheme had.
    g_key_file_set_string(apps.get(), "Default Applications", key.c_str(), id.c_str());
    gsize n = 0;
    // Null with n left at 0 when the group or key does not exist; the loop then does nothing.
    gchar** added = g_key_file_get_string_list(apps.get(), "Added Associations", key.c_str(), &n, nullptr);
    bool present = false;
    std::vector<const gchar*> items;
    // The list is in order of preference, so an id not yet in it goes to the front: "a;b" becomes
    // "id;a;b".
    items.push_back(id.c_str());
    for (gsize i = 0; i < n; ++i) {
      if (id == added[i])
        present = true;
      else
        items.push_back(added[i]);
    }
    if (!present || items.front() != id.c_str())
      g_key_file_set_string_list(apps.get(), "Added Associations", key.c_str(), items.data(), items.size());
    // items points into this array, so it can be freed only after the list has been set.
    // g_strfreev accepts null.
    g_strfreev(added);
  }
  // Created after the load because a missing folder looks there just like a missing list.
  if (auto ec = common::platform::create_folders(*config, 0700)) {
    error = "cannot create " + config->string() + ": " + common::os_error_text(ec);
    return false;
  }
  // Passes true because this file is the user's: its link and mode are kept, unlike those of the
  // desktop entry.
  return write(list, to_data(apps.get()), true, error);
}

}  // namespace vexal::ide::platform
