#include <string>

#include "deployment.h"
#include "desktop/localsrv/local_server.h"

namespace krvn::embedded {
extern const std::string_view loading_html;
}

namespace krvn::localsrv {

namespace {
// The page carries the deployment's default address in its address field's placeholder.
const std::string& loading_page() {
    static const std::string page = [] {
        std::string html(embedded::loading_html);
        const std::string token = "{{DEFAULT_SERVER}}";
        for (auto pos = html.find(token); pos != std::string::npos; pos = html.find(token, pos))
            html.replace(pos, token.size(), deployment::DEFAULT_SERVER);
        return html;
    }();
    return page;
}
}  // namespace

asio::awaitable<Response> LocalServer::h_loading(Request&) { co_return html_reply(loading_page()); }

}  // namespace krvn::localsrv
