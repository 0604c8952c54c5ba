#include "net.h"

#include <thread>

namespace ncnn {

class Graph {};

Option::Option() {
  unsigned n = std::thread::hardware_concurrency();
  num_threads = n == 0 ? 1 : static_cast<int>(n);
}

Net::Net() = default;
Net::~Net() = default;
int Net::load_param_mem(const char*) { return -1; }
int Net::load_param_mem(const char*, size_t) { return -1; }
int Net::load_model(const unsigned char*) { return 0; }
int Net::load_model(const unsigned char*, size_t) { return 0; }
Extractor Net::create_extractor() const { return Extractor(graph_, opt); }
void Net::clear() { graph_.reset(); }

Extractor::Extractor(std::shared_ptr<const Graph> graph, const Option& opt) : graph_(std::move(graph)), opt_(opt) {}
Extractor::~Extractor() = default;
void Extractor::set_num_threads(int n) { opt_.num_threads = n; }
void Extractor::set_light_mode(bool on) { opt_.lightmode = on; }
int Extractor::input(const char*, const Mat&) { return -1; }
int Extractor::extract(const char*, Mat& out) { out = Mat(); return -1; }

}  // namespace ncnn
