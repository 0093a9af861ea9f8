#include "shell/facilities.h"

#include "lib/os_error.h"
#include "platform/secure_files.h"
#include "shell/args.h"

#include <filesystem>
#include <regex>

namespace vexal::shell {
namespace {

class SingleInstanceFacility : public Facility {
public:
    explicit SingleInstanceFacility(SecondInstanceHandler handler) : handler_(std::move(handler)) {}
    std::string_view name() const override { return "single-instance"; }

private:
    SecondInstanceHandler handler_;
};

class NamedFacility : public Facility {
public:
    explicit NamedFacility(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }

private:
    std::string_view name_;
};

CommandResult json_value(const nlohmann::json& v) {
    return CommandResult::success(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? abc[v & 63] : '=';
    }
    return out;
}

// The shell facility: opens addresses with the system's handler. Only
// mailto:, tel: and http(s) addresses are opened.
class ShellFacility : public Facility {
public:
    std::string_view name() const override { return "shell"; }
    std::optional<std::string> start(Host& host) override {
        host.channel().register_plugin("shell", [](const std::string& name, InvokeCall& call) {
            if (name != "open") return false;
            ArgReader args(call);
            std::string path;
            if (!args.string("path", path)) return call.respond(CommandResult::failure(args.error())), true;
            static const std::regex allowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
            if (!std::regex_search(path, allowed))
                return call.respond(CommandResult::failure(
                           "not opened: only mailto:, tel:, http: and https: addresses are opened, not " + path)),
                       true;
            std::string error;
            if (!platform::open_with_default_handler(path, error)) return call.respond(CommandResult::failure(error)), true;
            call.respond(CommandResult::null_value());
            return true;
        });
        return std::nullopt;
    }
};

// The file-system facility: listing, text reads and writes for the page,
// within the access list's scope and the run-time scope.
class FsFacility : public Facility {
public:
    std::string_view name() const override { return "fs"; }
    std::optional<std::string> start(Host& host) override {
        host.channel().register_plugin("fs", [](const std::string& name, InvokeCall& call) {
            if (name != "read_dir" && name != "read_text_file" && name != "write_text_file" && name != "exists")
                return false;
            call.host->spawn_task([name, call]() mutable { run(name, call); });
            return true;
        });
        return std::nullopt;
    }

private:
    static void run(const std::string& name, InvokeCall& call) {
        ArgReader args(call);
        std::string path;
        if (name == "write_text_file" && call.is_bytes) {
            // The bytes form: the path travels in the headers.
            if (call.headers.contains("path") && call.headers["path"].is_string()) path = call.headers["path"];
            else return call.respond(CommandResult::failure("missing path header"));
        } else if (!args.string("path", path)) {
            return call.respond(CommandResult::failure(args.error()));
        }
        Channel& channel = call.host->channel();
        if (auto refused = check_fs_path(channel.list_fs_scope(), channel.runtime_fs_scope(), path); !refused.empty())
            return call.respond(CommandResult::failure(refused));
        namespace fs = std::filesystem;
        std::error_code ec;
        if (name == "exists") return call.respond(json_value(fs::exists(fs::symlink_status(path, ec))));
        if (name == "read_dir") {
            std::vector<platform::FolderEntry> entries;
            if (auto e = platform::list_folder(path, entries, true)) return call.respond(CommandResult::failure(os_error_text(e)));
            nlohmann::json out = nlohmann::json::array();
            for (const auto& e : entries) {
                bool dir = e.kind == platform::FileKind::directory, file = e.kind == platform::FileKind::regular;
                if (e.kind == platform::FileKind::symlink) {
                    auto st = fs::status(fs::path(path) / e.name, ec);
                    dir = !ec && fs::is_directory(st);
                    file = !ec && fs::is_regular_file(st);
                }
                out.push_back({{"isDirectory", dir}, {"isFile", file},
                               {"isSymlink", e.kind == platform::FileKind::symlink}, {"name", e.name}});
            }
            return call.respond(json_value(out));
        }
        if (name == "read_text_file") {
            platform::ReadableFile f;
            std::string data;
            if (auto e = f.open(path, true)) return call.respond(CommandResult::failure(os_error_text(e)));
            if (auto e = f.read_all(data, 0, 64ull << 20)) return call.respond(CommandResult::failure(os_error_text(e)));
            return call.respond(json_value(base64(data)));
        }
        std::string text;
        if (call.is_bytes) {
            text = call.bytes;
        } else if (!args.string("text", text)) {
            return call.respond(CommandResult::failure(args.error()));
        }
        platform::WriteOptions options;
        options.new_file_mode = std::nullopt;
        options.keep_existing_mode = true;
        options.follow_links = true;
        options.in_place_fallback = true;
        if (auto e = platform::write_file_replacing(path, text, options))
            return call.respond(CommandResult::failure(os_error_text(e)));
        call.respond(CommandResult::null_value());
    }
};

}  // namespace

std::unique_ptr<Facility> make_single_instance_facility(SecondInstanceHandler handler) {
    return std::make_unique<SingleInstanceFacility>(std::move(handler));
}

std::optional<std::string> DeepLinkFacility::start(Host& host) {
    const auto& settings = host.context().config.plugins;
    if (auto it = settings.find("deep-link"); it != settings.end()) {
        try {
            for (const auto& s : it->at("desktop").at("schemes")) schemes_.push_back(s.get<std::string>());
        } catch (const std::exception& e) {
            return std::string("invalid settings: ") + e.what();
        }
    }
    const auto& args = host.args();
    if (args.size() == 1) {
        const std::string& a = args.front();
        for (const auto& scheme : schemes_)
            if (a.size() > scheme.size() + 1 && a.compare(0, scheme.size(), scheme) == 0 && a[scheme.size()] == ':')
                current_ = a;
    }
    host.channel().register_plugin("deep-link", [this](const std::string& name, InvokeCall& call) {
        if (name != "get_current") return false;
        call.respond(current_ ? json_value(nlohmann::json::array({*current_})) : CommandResult::null_value());
        return true;
    });
    return std::nullopt;
}

void DeepLinkFacility::record(const std::string& url) { current_ = url; }

std::unique_ptr<Facility> make_shell_facility() { return std::make_unique<ShellFacility>(); }
std::unique_ptr<Facility> make_fs_facility() { return std::make_unique<FsFacility>(); }
std::unique_ptr<Facility> make_dialog_facility() { return std::make_unique<NamedFacility>("dialog"); }

}  // namespace vexal::shell
