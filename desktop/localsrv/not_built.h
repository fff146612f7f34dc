#pragma once
// Reply of a route whose feature is not built yet in this tree.
#include "desktop/localsrv/http.h"

namespace krvn::localsrv {
inline Response not_built() {
    return json_reply(Json{{"ok", false}, {"error", "not built yet"}}, http::status::not_implemented);
}
}  // namespace krvn::localsrv
