// A small program of the framework for tests that need real processes:
//   process_helper single <socket-dir> <out-file> [args…]   one instance; a later one hands over
//                                                             ("-" for the folder: the default place)
//   process_helper restart <out-file> [args…]                 restarts once, then exits with 5
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "framework/app.hpp"
#include "framework/headless.hpp"
#include "framework/plugins/single_instance.hpp"

using namespace pelzan::framework;

namespace {

std::string joined(const std::vector<std::string>& args, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < args.size(); ++i) out += (i > from ? " " : "") + args[i];
  return out;
}

int single(const std::string& dir, const std::string& out_file) {
  Builder b(make_headless_backend());
  SingleInstanceOptions o;
  if (dir != "-") o.socket_dir = dir;
  o.on_second_instance = [out_file](const App& app, std::vector<std::string> args, std::string cwd) {
    std::ofstream(out_file, std::ios::app) << joined(args, 1) << "|" << cwd << "\n";
    app.exit(0);
  };
  b.plugin(single_instance(std::move(o)));
  Context c;
  c.identifier = "com.pelzan.helper";
  auto app = b.build(std::move(c));
  if (!app) {
    std::cerr << app.error() << "\n";
    return 2;
  }
  std::cout << "ready" << std::endl;
  return app->run();
}

int restart(const std::string& out_file) {
  Builder b(make_headless_backend());
  Context c;
  c.identifier = "com.pelzan.helper";
  auto app = b.build(std::move(c));
  if (!app) return 2;
  return app->run([out_file](const App& a, const RunEvent& e) {
    if (e.kind() != RunEvent::Kind::Ready) return;
    std::ofstream(out_file, std::ios::app) << joined(a.args(), 1) << "\n";
    std::ifstream in(out_file);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    if (lines == 1)
      a.restart();
    else
      a.exit(5);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 4 && args[1] == "single") return single(args[2], args[3]);
  if (args.size() >= 3 && args[1] == "restart") return restart(args[2]);
  std::cerr << "usage: process_helper single <dir> <out> [args…] | restart <out> [args…]\n";
  return 64;
}
