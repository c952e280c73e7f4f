#include "DeckHttp.h"

#include <optional>

#include "DeckFiles.h"

bool IsDeckAuthority(const std::string& authority, int port) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    if (authority == host + (":" + std::to_string(port)) || (port == 80 && authority == host)) return true;
  }
  return false;
}

bool FromDeckHost(const HostServer::connection_ptr& con, int port) {
  return IsDeckAuthority(con->get_request_header("Host"), port);
}

bool FromDeckOrigin(const std::string& origin, int port) {
  const std::string scheme = "http://";
  return origin.rfind(scheme, 0) == 0 && IsDeckAuthority(origin.substr(scheme.size()), port);
}

bool AcceptWebSocket(const HostServer::connection_ptr& con, int port) {
  const std::string origin = con->get_origin();
  const bool ownOrigin = FromDeckOrigin(origin, port);
  const std::string resource = con->get_resource();
  const bool allowed =
      FromDeckHost(con, port) && (resource == "/deck" ? ownOrigin : resource == "/" && (origin.empty() || ownOrigin));
  if (!allowed) con->set_status(websocketpp::http::status_code::forbidden);
  return allowed;
}

void ServeHttp(const HostServer::connection_ptr& con, const std::string& webDir, const std::string& bundleDir,
               int port) {
  if (!FromDeckHost(con, port)) {
    con->set_status(websocketpp::http::status_code::forbidden);
    con->append_header("Content-Type", "text/plain; charset=utf-8");
    con->set_body("Forbidden\n");
    return;
  }
  std::string path = con->get_resource();
  path = path.substr(0, path.find_first_of("?#"));
  const std::string method = con->get_request().get_method();
  if (method != "GET" && method != "HEAD") {
    con->set_status(websocketpp::http::status_code::method_not_allowed);
    return;
  }
  std::optional<std::string> file;
  if (path == "/") {
    file = ServedFile(webDir, "/index.html");
  } else if (path.rfind("/plugin/", 0) == 0) {
    file = ServedFile(bundleDir, path.substr(7));
  } else {
    file = ServedFile(webDir, path);
  }
  const std::optional<std::string> body = file ? ReadWholeFile(*file) : std::nullopt;
  if (!body) {
    con->set_status(websocketpp::http::status_code::not_found);
    con->append_header("Content-Type", "text/plain; charset=utf-8");
    con->set_body("Not found\n");
    return;
  }
  con->set_status(websocketpp::http::status_code::ok);
  con->append_header("Content-Type", ContentType(*file));
  con->append_header("Cache-Control", "no-cache");
  con->append_header("X-Content-Type-Options", "nosniff");
  con->set_body(method == "HEAD" ? std::string() : *body);
}
