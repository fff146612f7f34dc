#include <string>

#include "deployment.h"
#include "desktop/localsrv/local_server.h"

namespace krvn::embedded {
extern const std::string_view loading_html;
}

namespace krvn::localsrv {

namespace {
// The address is a build setting placed inside an attribute: escape what could end it.
std::string attribute_escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

// The page carries the deployment's default address in its address field's placeholder.
const std::string& loading_page() {
    static const std::string page = [] {
        std::string html(embedded::loading_html);
        const std::string token = "{{DEFAULT_SERVER}}";
        for (auto pos = html.find(token); pos != std::string::npos; pos = html.find(token, pos))
            html.replace(pos, token.size(), attribute_escaped(deployment::DEFAULT_SERVER));
        return html;
    }();
    return page;
}
}  // namespace

asio::awaitable<Response> LocalServer::h_loading(Request&) { co_return html_reply(loading_page()); }

}  // namespace krvn::localsrv
