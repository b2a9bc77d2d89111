// The app's own scheme in the web view: the panel's built-in files, and the two paths of the page's bridge
// (gtk_page_bridge.hpp), handed to the window whose view asks.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"

namespace sorvin::shell {

// "scheme://host" of a URI, or empty.
std::string origin_of(std::string_view uri);
// The request's path with its query (what follows the authority), "" for the bare origin.
std::string_view path_of(std::string_view uri);
// Answers a request of the app scheme with what `stream` gives (not taken), `length` bytes or, at -1, until
// it ends.
void finish_request_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length,
                                int status, const std::string& content_type,
                                const std::vector<std::pair<std::string, std::string>>& header_list);
// Answers a request of the app scheme with `bytes` (taken).
void finish_request(WebKitURISchemeRequest* request, GBytes* bytes, int status,
                    const std::string& content_type,
                    const std::vector<std::pair<std::string, std::string>>& header_list);
// Answers a request of the page with `body` as JSON text. The body may show a password: the program's copy is
// overwritten once WebKit has read it.
void finish_with_json(WebKitURISchemeRequest* request, SecretString body);
// True unless the request names another origin than `origin` as its own (a page's POST always names one).
bool request_origin_is(WebKitURISchemeRequest* request, std::string_view origin);
// The scheme's handler; `data` is the shell's GtkShell::Impl.
void serve_app_request(WebKitURISchemeRequest* request, gpointer data);

}  // namespace sorvin::shell
