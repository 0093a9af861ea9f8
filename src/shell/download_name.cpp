/*
 * Cleans a suggested file name, then tries numbered variants of a name until the caller's test
 * reports one as free. Any look at the disk is left to that test.
 */
#include "shell/download_name.h"

namespace vexal::ide::shell {

std::string safe_download_name(std::string_view suggested) {
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos)
    suggested = suggested.substr(slash + 1);
  std::string name;
  for (unsigned char c : suggested)
    if (c >= 0x20 && c != 0x7f) name += static_cast<char>(c);
  // Dots and blanks go together from the front, so ".. .a.txt" becomes "a.txt" and ".." becomes
  // empty.
  const auto first = name.find_first_not_of(". ");
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name.empty() ? "download" : name;
}

std::optional<std::filesystem::path> unique_download_path(
    const std::filesystem::path& dir, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& taken) {
  const auto dot = name.find_last_of('.');
  // Only the last dot splits: "a.tar.gz" gives "a.tar (1).gz". A leading dot starts no extension:
  // ".env" gives ".env (1)".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  for (int n = 0; n < 10000; ++n) {
    std::filesystem::path candidate = dir / (n == 0 ? name : stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace vexal::ide::shell
