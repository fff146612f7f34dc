// Runs inside WebKit's web process. The host sends the shared frame buffer as a memfd in a user
// message; this maps it once per delivery and gives the page an ArrayBuffer over the mapping
// itself, so frames written by the page land in the host's memory without any copy. The mapping
// lives until the page's ArrayBuffer is collected, so a host that releases its side first (window
// closing) never leaves the page pointing at unmapped memory.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

namespace {

// Shared with platform/window.cpp and pages/webview_shim.js.
constexpr const char* SHARED_BUFFER_MESSAGE = "krvn.sharedbuffer";
constexpr const char* DELIVER = "deliverSharedBuffer";

struct Mapping {
    void* data;
    std::size_t size;
};

// WebKitGTK 2.50 marks webkit_web_page_get_main_frame deprecated without offering another way to
// reach a page's main frame from a user message; it still works. When a replacement appears, this
// is the one place to change.
namespace main_frame_workaround {
JSCContext* page_context(WebKitWebPage* page) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
    return webkit_frame_get_js_context(frame);
}
}  // namespace main_frame_workaround

void unmap(void* data) {
    auto* m = static_cast<Mapping*>(data);
    munmap(m->data, m->size);
    delete m;
}

// Maps the buffer and hands it to window.chrome.webview. Returns "" or why it could not.
std::string deliver(WebKitWebPage* page, WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    GUnixFDList* fds = webkit_user_message_get_fd_list(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ts)")) || !fds || g_unix_fd_list_get_length(fds) < 1)
        return "消息格式不对";
    guint64 size = 0;
    const char* descriptor = nullptr;
    g_variant_get(params, "(t&s)", &size, &descriptor);

    GError* error = nullptr;
    int fd = g_unix_fd_list_get(fds, 0, &error);
    if (fd < 0) {
        std::string why = error ? error->message : "g_unix_fd_list_get";
        if (error) g_error_free(error);
        return why;
    }
    struct stat st {};
    if (size == 0 || fstat(fd, &st) != 0 || static_cast<guint64>(st.st_size) < size) {
        close(fd);
        return "共享内存比声明的小";
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (data == MAP_FAILED) return std::string("mmap: ") + std::strerror(errno);
    auto* mapping = new Mapping{data, static_cast<std::size_t>(size)};

    JSCContext* context = main_frame_workaround::page_context(page);
    JSCValue* buffer = jsc_value_new_array_buffer(context, data, size, unmap, mapping);
    if (!buffer) {
        unmap(mapping);
        g_object_unref(context);
        return "无法创建 ArrayBuffer";
    }
    std::string why;
    JSCValue* chrome = jsc_context_get_value(context, "chrome");
    JSCValue* webview = jsc_value_is_object(chrome) ? jsc_value_object_get_property(chrome, "webview") : nullptr;
    if (webview && jsc_value_is_object(webview) && jsc_value_object_has_property(webview, DELIVER)) {
        JSCValue* result = jsc_value_object_invoke_method(webview, DELIVER, JSC_TYPE_VALUE, buffer, G_TYPE_STRING,
                                                          descriptor, G_TYPE_NONE);
        if (JSCException* exception = jsc_context_get_exception(context)) {
            why = std::string("页面脚本出错: ") + jsc_exception_get_message(exception);
            jsc_context_clear_exception(context);
        }
        if (result) g_object_unref(result);
    } else {
        why = "页面没有 window.chrome.webview";
    }
    if (webview) g_object_unref(webview);
    g_object_unref(chrome);
    g_object_unref(buffer);
    g_object_unref(context);
    return why;
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    if (std::strcmp(webkit_user_message_get_name(message), SHARED_BUFFER_MESSAGE) != 0) return FALSE;
    std::string why = deliver(page, message);
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(SHARED_BUFFER_MESSAGE, g_variant_new_string(why.c_str())));
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
