/*
 * Answers requests of the app scheme. `serve_app_request` splits them by path: the two bridge
 * paths go to `bridge_call`, which finds the window owning the asking view and passes the request
 * on, and other paths are looked up in the built-in assets. The finishing functions build on one
 * another, down to the one that hands WebKit a stream, and differ in who owns the body's memory.
 */
#include "shell/gtk/gtk_app_scheme.hpp"

#include <libsoup/soup.h>

#include <memory>
#include <mutex>

#include "shell/assets.hpp"
#include "shell/gtk/gtk_page_bridge.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace sorvin::shell {

std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const auto path = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, path));
}

std::string_view path_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return uri;
  const auto path = uri.find_first_of("/?#", scheme_end + 3);
  return path == std::string_view::npos ? std::string_view() : uri.substr(path);
}

void finish_request_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length,
                                int status, const std::string& content_type,
                                const std::vector<std::pair<std::string, std::string>>& header_list) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : header_list)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_request(WebKitURISchemeRequest* request, GBytes* bytes, int status,
                    const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& header_list) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  // The stream holds its own reference to the bytes, so giving up the one taken over here does not
  // free them early.
  g_bytes_unref(bytes);
  finish_request_with_stream(request, stream, size, status, content_type, header_list);
  g_object_unref(stream);
}

void finish_with_json(WebKitURISchemeRequest* request, SecretString body) {
  // The GBytes points into this heap object instead of copying the text, so the object must live
  // until the last reference goes and the free function deletes it.
  auto* owned = new SecretString(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer data) { delete static_cast<SecretString*>(data); }, owned);
  static const std::string kJson = "application/json";
  static const std::vector<std::pair<std::string, std::string>> kHeaders = {{"Content-Type", kJson},
                                                                            {"Cache-Control", "no-store"}};
  finish_request(request, bytes, 200, kJson, kHeaders);
}

bool request_origin_is(WebKitURISchemeRequest* request, std::string_view origin) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* named = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // A request without the header counts as matching. The comparison is exact, so a trailing slash
  // already makes another origin.
  return named == nullptr || std::string_view(named) == origin;
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Must come before the asset lookup, which would answer an unknown path with the page. The query
  // is part of the comparison, so a bridge path with "?x" appended is not taken as a call.
  if (uri != nullptr && (path_of(uri) == kBridgePath || path_of(uri) == kEventsPath)) {
    impl->bridge_call(request);
    return;
  }
  const AssetResponse answer = serve(impl->options.assets, uri != nullptr ? path_of(uri) : std::string_view(),
                                     impl->options.serve_policy);
  // `g_bytes_new` copies the body, because `answer` ends with this function while WebKit may still
  // be reading.
  finish_request(request, g_bytes_new(answer.body.data(), answer.body.size()), answer.status,
                 answer.content_type, answer.headers);
}

void GtkShell::Impl::bridge_call(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<GtkShellWindow> caller;
  {
    // The lock covers only the search; the shared pointer then keeps the window alive while it
    // handles the request. The null test stops a window without a view from matching a null
    // `view`.
    std::lock_guard lock(mu);
    for (const auto& window : windows) {
      if (window->native_view() != nullptr && window->native_view() == view) caller = window;
    }
  }
  const bool events = path_of(webkit_uri_scheme_request_get_uri(request)) == kEventsPath;
  if (caller) {
    if (events) {
      caller->on_events_request(request);
    } else {
      caller->on_call(request);
    }
    return;
  }
  if (events) {
    finish_with_json(request, SecretString(std::string_view("null")));
    return;
  }
  // A view the shell no longer has: the call still gets its one answer.
  BridgeReply(weak_from_this(), request).answer(std::unexpected(std::string("E_INTERNAL")));
}

}  // namespace sorvin::shell
