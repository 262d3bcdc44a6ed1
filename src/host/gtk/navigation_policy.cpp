// What the web view may navigate to: only the embedded page. Top-level and frame navigation elsewhere
// and new windows are refused (WebKitGTK 4.1 cannot tell frames apart, so every frame is held to it).
#include <string_view>

#include "host/gtk/gtk_app.hpp"

namespace audiary::host::gtk {

namespace {

bool allowed_navigation(std::string_view uri) {
  return uri.starts_with("app://localhost/") || uri == "app://localhost";
}

}  // namespace

void GtkApp::connect_navigation_policy() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&GtkApp::on_create), this);
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && allowed_navigation(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace audiary::host::gtk
