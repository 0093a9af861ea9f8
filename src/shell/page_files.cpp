#include "shell/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace vexal::ide::shell {
namespace {

// Decodes into a buffer of the recorded size at once: no growing and copying,
// which for the editor's largest scripts cost as much as the decoding itself.
std::optional<std::string> decode(const PageFileEntry& entry) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out(entry.size, '\0');
  size_t avail_in = entry.data.size();
  const std::uint8_t* next_in = entry.data.data();
  size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  BrotliDecoderResult r =
      BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
  // Anything but one whole stream of exactly the recorded size is not what was
  // stored: more output wanted, input left over, or a stream that ends early.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || avail_out != 0) return std::nullopt;
  return out;
}

template <typename T>
const T* find_by_path(std::span<const T> items, std::string_view path) {
  auto it =
      std::lower_bound(items.begin(), items.end(), path, [](const T& e, std::string_view p) { return e.path < p; });
  if (it == items.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> find_page_file(const PageFileTable& table, std::string_view path) {
  const PageFileEntry* e = find_by_path(table.files, path);
  if (!e) return std::nullopt;
  return decode(*e);
}

std::span<const PageFileEntry> page_file_entries(const PageFileTable& table) { return table.files; }

std::vector<std::string> page_script_hashes(const PageFileTable& table, std::string_view path) {
  std::vector<std::string> out(table.global_hashes.begin(), table.global_hashes.end());
  if (const PageHashList* p = find_by_path(table.pages, path))
    for (auto h : p->hashes) out.emplace_back(h);
  return out;
}

}  // namespace vexal::ide::shell
