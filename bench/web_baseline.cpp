// The yardstick for the web monitor's speed: a minimal cpp-httplib server
// that answers GET /api/values with the bytes of a file, kept alive, with
// TCP_NODELAY and httplib's own thread pool, and nothing else.
// usage: web_baseline FILE; prints "port N" once it listens on 127.0.0.1.
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: web_baseline FILE\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    const std::string body = content.str();
    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000);
    server.Get("/api/values", [&body](const httplib::Request &, httplib::Response &response) {
        response.set_content(body, "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::cout << "port " << port << std::endl;
    return server.listen_after_bind() ? 0 : 1;
}
