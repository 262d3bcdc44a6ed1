// The page's own scheme (app://localhost, served from the embedded assets) and the schemes other
// modules install through the builder; every answer is a memory block or a streamed file range.
#include <libsoup/soup.h>

#include <string_view>
#include <variant>

#include "host/gtk/gtk_app.hpp"
#include "host/gtk/range_stream.hpp"

namespace audiary::host::gtk {

namespace {

std::optional<Asset> page_asset(std::string_view path) {
#ifdef AUDIARY_HOST_TEST_SEAM
  if (seam_asset_source()) return seam_asset_source()(path);
#endif
#ifdef AUDIARY_HAVE_ASSETS
  return embedded_asset(path);
#else
  (void)path;
  return std::nullopt;
#endif
}

// Answers a WebKit scheme request; the body is a memory block or a streamed file range.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (auto* bytes = std::get_if<std::string>(&response.body)) {
    length = static_cast<gint64>(bytes->size());
    // The block moves into the stream whole: a streamed reply can be tens of megabytes.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
  } else {
    auto& range = std::get<FileRange>(response.body);
    length = static_cast<gint64>(range.length);
    stream = range_stream_new(range.fd.release(), range.offset, range.length);
  }
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, length);
  int status = response.status;
  if (status < 100 || status > 599) status = 500;
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(status),
                                        soup_status_get_phrase(static_cast<guint>(status)));
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The document loader reads the MIME type from here; fetch reads the header.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(reply, value.c_str());
  }
  // The response takes ownership of the headers.
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
}

SchemeResponse text_response(int status, std::string body) {
  SchemeResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

}  // namespace

std::string GtkApp::register_uri_schemes(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure origin: crypto.randomUUID and persistent local storage work there.
  webkit_web_context_register_uri_scheme(context, kPageScheme, &GtkApp::on_page_scheme, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  for (const auto& [name, handler] : builder_.schemes()) {
    if (name == kPageScheme) return "the URI scheme \"app\" is reserved for the page";
    scheme_entries_.push_back(SchemeEntry{this, &handler});
    webkit_web_context_register_uri_scheme(context, name.c_str(), &GtkApp::on_custom_scheme,
                                           &scheme_entries_.back(), nullptr);
    // The secure page may fetch from it (no mixed-content block), across origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
  }
  return {};
}

void GtkApp::on_page_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkApp*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (uri.starts_with("app://localhost/") && path != nullptr) {
    if (auto n = bridge::streamed_reply_number(path)) {
      // Each value is handed out once.
      auto it = self->streams_.find(*n);
      if (it == self->streams_.end()) {
        finish_scheme_request(request, text_response(404, "not found"));
        return;
      }
      SchemeResponse r;
      r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
      r.headers.emplace_back("Cache-Control", "no-store");
      r.body = std::move(it->second);
      self->streams_.erase(it);
      finish_scheme_request(request, std::move(r));
      if (self->awaited_stream_ == *n) self->stop_awaiting_stream();
      return;
    }
  }
  std::optional<Asset> asset;
  if (uri.starts_with("app://localhost/") && path != nullptr) asset = page_asset(path);
  if (!asset) {
    finish_scheme_request(request, text_response(404, "not found"));
    return;
  }
  SchemeResponse r;
  r.headers.emplace_back("Content-Type", asset->mime);
  r.body = std::move(asset->bytes);
  finish_scheme_request(request, std::move(r));
}

void GtkApp::on_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* entry = static_cast<SchemeEntry*>(data);
  SchemeRequest in;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  in.method = method ? method : "GET";
  in.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<Headers*>(out)->emplace_back(name, value);
        },
        &in.headers);
  }
  SchemeResponse out;
  try {
    out = (*entry->handler)(AppHandle(entry->app), in);
  } catch (...) {
    out = text_response(500, bridge::exception_text(std::current_exception()));
  }
  finish_scheme_request(request, std::move(out));
}

// A new document never fetches what the previous one was sent.
void GtkApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<GtkApp*>(data);
  self->streams_.clear();
  if (self->awaited_stream_ != 0) self->stop_awaiting_stream();
}

}  // namespace audiary::host::gtk
