// The local service's routing and handlers, as a request reaches them: the input is a method
// line, a target line, then the body. Any request is answered (an error body included) or
// refused with the service's own error, never a crash.

#include "DevService/DevService.hpp"
#include "DevService/Router.hpp"
#include "DevService/ServiceState.hpp"
#include "FuzzSupport.hpp"

using namespace zarvo;
using namespace zarvo::devservice;

namespace {

struct Service {
    ServiceState state;
    Router router;
    std::string accountId;

    explicit Service(ServiceOptions options) : state(std::move(options)) {
        registerAccountRoutes(router, state);
        registerKeyRoutes(router, state);
        registerItemRoutes(router, state);
        registerUploadRoutes(router, state);
        registerStorageRoutes(router, state);
        registerShareRoutes(router, state);
        registerMiscRoutes(router, state);
        registerWebRoutes(router, state);
        registerTestRoutes(router, state);
    }
};

Service& service() {
    static Service* s = [] {
        ServiceOptions options;
        options.dataDir = fuzz::scratch() / "service";
        options.port = 0;
        options.maxFileSize = 1 << 20;
        const std::string account = addAccount(options, {"fuzz@example.com", "correct horse", std::nullopt});
        auto* made = new Service(options);
        made->accountId = account;
        return made;
    }();
    return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Service& s = service();
    const std::string_view in = fuzz::text(data, size);
    const auto first = in.find('\n');
    const auto second = first == std::string_view::npos ? first : in.find('\n', first + 1);
    if (second == std::string_view::npos) return 0;

    httplib::Request req;
    req.method = std::string(in.substr(0, first));
    req.target = std::string(in.substr(first + 1, second - first - 1));
    req.path = req.target.substr(0, req.target.find('?'));
    req.body = std::string(in.substr(second + 1));
    req.set_header("Content-Type", "application/json");
    httplib::Response res;
    try {
        auto segments = splitPath(req.target);
        if (!segments) return 0;
        auto match = s.router.match(req.method, *segments);
        if (match.handler == nullptr || match.access == Access::test) return 0;
        RequestContext ctx{req, res, nullptr, *segments, match.params, {}, {}};
        if (match.access == Access::api) ctx.accountId = s.accountId;
        (*match.handler)(ctx);
    } catch (const ApiError&) {
    } catch (const std::exception&) {
        // The service answers these with a 500 of its own; only crashes are findings here.
    }
    return 0;
}
