// Where a download of the page lands: a plain file name taken from the name
// the page suggested, made unique in the downloads folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vexal::ide::shell {

// The suggested name reduced to one plain file name: its last path component,
// without control characters, leading dots or surrounding blanks; "download"
// when nothing is left.
std::string safe_download_name(std::string_view suggested);

// `dir`/`name`, or "stem (1).ext", "stem (2).ext"… for the first that `taken`
// says is free; none after 9999 tries.
std::optional<std::filesystem::path> unique_download_path(
    const std::filesystem::path& dir, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& taken);

}  // namespace vexal::ide::shell
