#include "DeckHttp.h"

#include <optional>

#include "DeckFiles.h"

bool IsDeckAuthority(const std::string& authority, int port) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    if (authority == host + (":" + std::to_string(port)) || (port == 80 && authority == host)) return true;
  }
  return false;
}

bool FromDeckHost(const HostSocket::Request& request, int port) { return IsDeckAuthority(request.host, port); }

bool FromDeckOrigin(const std::string& origin, int port) {
  const std::string scheme = "http://";
  return origin.rfind(scheme, 0) == 0 && IsDeckAuthority(origin.substr(scheme.size()), port);
}

bool AcceptWebSocket(const HostSocket::Request& request, int port) {
  const std::string& origin = request.origin;
  const bool ownOrigin = FromDeckOrigin(origin, port);
  const std::string& resource = request.resource;
  return FromDeckHost(request, port) &&
         (resource == "/deck" ? ownOrigin : resource == "/" && (origin.empty() || ownOrigin));
}

void ServeHttp(const HostSocket::Request& request, HostSocket::Response& response, const std::string& webDir,
               const std::string& bundleDir, int port) {
  if (!FromDeckHost(request, port)) {
    response.status = 403;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "Forbidden\n";
    return;
  }
  std::string path = request.resource;
  path = path.substr(0, path.find_first_of("?#"));
  const std::string& method = request.method;
  if (method != "GET" && method != "HEAD") {
    response.status = 405;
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
    response.status = 404;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "Not found\n";
    return;
  }
  response.status = 200;
  response.headers = {{"Content-Type", ContentType(*file)},
                      {"Cache-Control", "no-cache"},
                      {"X-Content-Type-Options", "nosniff"}};
  response.body = method == "HEAD" ? std::string() : *body;
}
