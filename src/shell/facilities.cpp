#include "shell/facilities.h"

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
    return std::nullopt;
}

std::unique_ptr<Facility> make_shell_facility() { return std::make_unique<NamedFacility>("shell"); }
std::unique_ptr<Facility> make_fs_facility() { return std::make_unique<NamedFacility>("fs"); }
std::unique_ptr<Facility> make_dialog_facility() { return std::make_unique<NamedFacility>("dialog"); }

}  // namespace vexal::shell
