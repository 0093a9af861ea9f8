// Build-time generator of the embedded page-file table.
//
//   vexal-page-table-gen <page-folder> <out-dir> <namespace> [<cache-dir>]
//
// Compresses every file below <page-folder> into one Brotli stream (22-bit
// window), computes the script hashes the content security policy needs, marks
// inline style elements with the style-nonce placeholder, and writes
// <out-dir>/page_files.bin (all streams back to back) and
// <out-dir>/page_files.cpp (the table, which pulls the blob in with .incbin).
//
// Compression at the highest quality is slow, and a rebuild after a small change
// of the page touches few files: each stream is kept in <cache-dir> under the
// SHA-256 of the bytes it holds, and the files missing there are compressed on
// all cores. Streams no longer in the table leave the cache.
#include "page_html.h"

#include "common/encoding.h"

#include <brotli/encode.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using vexal::tools::html_page;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr int kQuality = BROTLI_MAX_QUALITY;
constexpr int kWindowBits = 22;

std::string compress(const std::string& data) {
  size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(kQuality, kWindowBits, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(out_size);
  return out;
}

// A C++ string literal that holds exactly the given bytes.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string asm_string(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The cache file of a stream: the content's SHA-256 and the encoder settings.
std::string cache_name(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return vexal::common::encoding::hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) + ".q" +
         std::to_string(kQuality) + "w" + std::to_string(kWindowBits) + ".br";
}

// Replaces the file whole, so a build stopped half-way leaves no torn stream.
void write_whole(const fs::path& file, const std::string& bytes) {
  const fs::path tmp = file.string() + "." + std::to_string(::getpid()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, file);
}

// One file of the table: what is read and made from it.
struct Item {
  std::string path;  // "/" + relative path
  fs::path source;
  std::string stream;                    // the Brotli stream
  size_t raw_size = 0;                   // the bytes it decodes to
  std::string script_hash;               // .js files
  std::vector<std::string> page_hashes;  // .html files: the inline scripts
  std::string cache_file;                // its name in the cache
  bool from_cache = false;
};

void prepare(Item& item, const fs::path& cache) {
  std::string data = read_file(item.source);
  if (item.path.size() > 3 && item.path.ends_with(".js")) item.script_hash = vexal::tools::sha256_source(data);
  if (item.path.ends_with(".html")) {
    auto page = html_page(data);
    data = std::move(page.text);
    item.page_hashes = std::move(page.inline_script_hashes);
  }
  item.raw_size = data.size();
  if (!cache.empty()) {
    item.cache_file = cache_name(data);
    std::error_code ec;
    if (fs::is_regular_file(cache / item.cache_file, ec)) {
      item.stream = read_file(cache / item.cache_file);
      item.from_cache = !item.stream.empty();
    }
  }
  if (!item.from_cache) {
    item.stream = compress(data);
    if (!cache.empty()) write_whole(cache / item.cache_file, item.stream);
  }
}

// Runs prepare() over every item on all cores; the first failure is thrown.
void prepare_all(std::vector<Item>& items, const fs::path& cache) {
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::string failure;
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < items.size();) {
      try {
        prepare(items[i], cache);
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mutex);
        if (failure.empty()) failure = e.what();
      }
    }
  };
  unsigned n = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), items.size()));
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back(work);
  work();
  for (auto& t : workers) t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
}

// Streams that no file of the table uses any more.
void prune_cache(const fs::path& cache, const std::vector<Item>& items) {
  std::vector<std::string> used;
  for (const auto& item : items) used.push_back(item.cache_file);
  std::sort(used.begin(), used.end());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache, ec)) {
    const std::string name = e.path().filename().string();
    if (!std::binary_search(used.begin(), used.end(), name)) fs::remove(e.path(), ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: vexal-page-table-gen <page-folder> <out-dir> <namespace> [<cache-dir>]\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_dir = argv[2];
  const std::string ns = argv[3];
  const fs::path cache = argc == 5 ? fs::path(argv[4]) : fs::path();
  try {
    if (!fs::is_directory(root))
      throw std::runtime_error(root.string() + " is not a folder; build the page first: cd ui && npm run build");
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files.push_back(e.path());
    std::vector<Item> items;
    for (const auto& f : files) items.push_back(Item{"/" + fs::relative(f, root).generic_string(), f});
    // Byte order, so the run-time lookup can bisect.
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.path < b.path; });
    if (items.empty()) throw std::runtime_error(root.string() + " holds no files");

    if (!cache.empty()) fs::create_directories(cache);
    prepare_all(items, cache);
    if (!cache.empty()) prune_cache(cache, items);

    std::string blob;
    std::vector<std::string> global_hashes;
    std::vector<std::pair<std::string, std::vector<std::string>>> pages;
    size_t reused = 0;
    for (auto& item : items) {
      if (!item.script_hash.empty()) global_hashes.push_back(item.script_hash);
      if (item.path.ends_with(".html")) pages.emplace_back(item.path, item.page_hashes);
      reused += item.from_cache ? 1 : 0;
    }
    std::vector<size_t> offsets;
    for (const auto& item : items) {
      offsets.push_back(blob.size());
      blob += item.stream;
    }

    fs::create_directories(out_dir);
    const fs::path bin = fs::absolute(out_dir / "page_files.bin");
    {
      std::ofstream out(bin, std::ios::binary | std::ios::trunc);
      out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
      if (!out) throw std::runtime_error("cannot write " + bin.string());
    }
    std::ostringstream cpp;
    const std::string sym = "vexal_page_blob_" + ns;
    cpp << "// Generated by vexal-page-table-gen from " << root.generic_string() << "; do not edit.\n"
        << "#include \"shell/page_files.h\"\n\n"
        << "__asm__(\".section .rodata\\n\"\n"
        << "        \".balign 16\\n\"\n"
        << "        \"" << sym << ":\\n\"\n"
        << "        \".incbin \\\"" << asm_string(asm_string(bin.string())) << "\\\"\\n\"\n"
        << "        \".byte 0\\n\"\n"
        << "        \".previous\\n\");\n"
        << "extern \"C\" const unsigned char " << sym << "[];\n\n"
        << "namespace vexal::ide::generated_" << ns << " {\nnamespace {\n"
        << "using vexal::ide::shell::PageFileEntry;\nusing vexal::ide::shell::PageHashList;\n\n"
        << "// " << blob.size() << " bytes of Brotli streams, digest " << vexal::tools::sha256_source(blob) << "\n"
        << "const PageFileEntry kFiles[] = {\n";
    for (size_t i = 0; i < items.size(); ++i)
      cpp << "    {" << literal(items[i].path) << ", {" << sym << " + " << offsets[i] << ", " << items[i].stream.size()
          << "}, " << items[i].raw_size << "},\n";
    cpp << "};\n\nconst std::string_view kGlobalHashes[] = {\n";
    for (const auto& h : global_hashes) cpp << "    " << literal(h) << ",\n";
    if (global_hashes.empty()) cpp << "    \"\",\n";
    cpp << "};\n\n";
    for (size_t i = 0; i < pages.size(); ++i) {
      cpp << "const std::string_view kPage" << i << "[] = {\n";
      for (const auto& h : pages[i].second) cpp << "    " << literal(h) << ",\n";
      if (pages[i].second.empty()) cpp << "    \"\",\n";
      cpp << "};\n";
    }
    cpp << "\nconst PageHashList kPages[] = {\n";
    for (size_t i = 0; i < pages.size(); ++i)
      cpp << "    {" << literal(pages[i].first) << ", {kPage" << i << ", " << pages[i].second.size() << "}},\n";
    if (pages.empty()) cpp << "    {\"\", {}},\n";
    cpp << "};\n}  // namespace\n\n"
        << "vexal::ide::shell::PageFileTable page_file_table() {\n"
        << "    return vexal::ide::shell::PageFileTable{{kFiles, " << items.size() << "}, {kGlobalHashes, "
        << global_hashes.size() << "}, {kPages, " << pages.size() << "}};\n}\n"
        << "}  // namespace vexal::ide::generated_" << ns << "\n";
    const fs::path cpp_path = out_dir / "page_files.cpp";
    std::ofstream out(cpp_path, std::ios::trunc);
    out << cpp.str();
    if (!out) throw std::runtime_error("cannot write " + cpp_path.string());
    std::cout << "page table: " << items.size() << " files (" << items.size() - reused << " compressed, " << reused
              << " from the cache), " << global_hashes.size() << " script files, " << pages.size() << " pages, "
              << blob.size() << " bytes compressed\n";
  } catch (const std::exception& e) {
    std::cerr << "vexal-page-table-gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
