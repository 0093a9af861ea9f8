#include "shell/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace vexal::shell {
namespace {

std::optional<std::string> decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.resize(std::max<size_t>(stream.size(), 64));
  size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  size_t written = 0;
  for (;;) {
    size_t avail_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean it is not what was stored.
      if (avail_in != 0) return std::nullopt;
      out.resize(written);
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // error, or the stream ends early
  }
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
  return decode(e->data);
}

std::span<const PageFileEntry> page_file_entries(const PageFileTable& table) { return table.files; }

std::vector<std::string> page_script_hashes(const PageFileTable& table, std::string_view path) {
  std::vector<std::string> out(table.global_hashes.begin(), table.global_hashes.end());
  if (const PageHashList* p = find_by_path(table.pages, path))
    for (auto h : p->hashes) out.emplace_back(h);
  return out;
}

}  // namespace vexal::shell
