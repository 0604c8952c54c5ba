/*
 * Builds a Net's layer graph from param text, then gives each layer its weights from a binary
 * buffer. load_param_mem parses the text with parseParamText and creates each layer. It numbers
 * blobs in the order they are produced and records, for every blob, its producer, how many layers
 * read it and its sole reader. A graph replaces graph_ only once it is fully built. load_model
 * must come after it: it walks the layers in the same order through one WeightReader, and
 * create_extractor hands the shared graph and the options to an Extractor.
 */
#include "net.h"

#include <cstring>
#include <new>
#include "cpu_count.h"
#include "error_log.h"
#include "graph.h"
#include "param_parser.h"
#include "weight_reader.h"

namespace ncnn {

Option::Option() { num_threads = availableCpus(); }

Net::Net() = default;
Net::~Net() = default;

void Net::clear() { graph_.reset(); }

int Net::load_param_mem(const char* mem) {
  if (mem == nullptr) {
    clear();
    logError("param text: null pointer");
    return -1;
  }
  return load_param_mem(mem, std::strlen(mem));
}

int Net::load_param_mem(const char* mem, size_t len) {
  // Any earlier graph is dropped first, so a failed load leaves the Net with no graph rather than
  // the old one.
  clear();
  try {
    ParamText text;
    if (parseParamText(mem, len, &text) != 0) return -1;
    auto graph = std::make_shared<Graph>();
    graph->blob_names.reserve(static_cast<size_t>(text.blob_count));
    for (LayerSpec& spec : text.layers) {
      std::unique_ptr<Layer> layer = createLayer(spec.type);
      if (!layer) {
        logError("param line %d: layer %s has the unknown type %s", spec.line, spec.name.c_str(),
                 spec.type.c_str());
        return -1;
      }
      layer->type = spec.type;
      layer->name = spec.name;
      int layer_index = static_cast<int>(graph->layers.size());
      for (const std::string& b : spec.bottoms) {
        int blob = graph->blob_index.at(b);  // the parser checked it was produced
        layer->bottoms.push_back(blob);
        graph->consumer_count[static_cast<size_t>(blob)]++;
        // The first reader becomes the sole consumer, and a second sets it to -1, where later
        // readers keep it because the count is then above 1. For example, a blob read by layers 3
        // and 5 ends with count 2 and sole consumer -1.
        graph->sole_consumer[static_cast<size_t>(blob)] =
            graph->consumer_count[static_cast<size_t>(blob)] == 1 ? layer_index : -1;
      }
      for (const std::string& t : spec.tops) {
        // Blob indices follow the order in which tops appear across the layer lines, so a top's
        // index equals the number of blobs produced before it.
        int blob = static_cast<int>(graph->blob_names.size());
        graph->blob_names.push_back(t);
        graph->blob_index.emplace(t, blob);
        graph->producer.push_back(layer_index);
        graph->consumer_count.push_back(0);
        graph->sole_consumer.push_back(-1);
        layer->tops.push_back(blob);
      }
      if (layer->loadParam(spec.params) != 0) {
        logError("param line %d: layer %s (%s) has unusable parameters", spec.line, spec.name.c_str(),
                 spec.type.c_str());
        return -1;
      }
      if (!layer->acceptsBlobCounts(static_cast<int>(spec.bottoms.size()),
                                    static_cast<int>(spec.tops.size()))) {
        logError("param line %d: layer %s (%s) cannot take %zu inputs and %zu outputs", spec.line,
                 spec.name.c_str(), spec.type.c_str(), spec.bottoms.size(), spec.tops.size());
        return -1;
      }
      graph->layers.push_back(std::move(layer));
    }
    graph_ = std::move(graph);
    return 0;
  } catch (const std::bad_alloc&) {
    logError("param text: out of memory");
    return -1;
  }
}

int Net::load_model(const unsigned char* mem) {
  // The length given is the distance from mem to the highest address, so the reader's end pointer
  // cannot wrap.
  return load_model(mem, static_cast<size_t>(-1) - reinterpret_cast<uintptr_t>(mem));
}

int Net::load_model(const unsigned char* mem, size_t len) {
  if (!graph_) {
    logError("weights: no network structure has been loaded");
    return 0;
  }
  // Cleared before any check, so a failed or repeated load never leaves an earlier success flag
  // standing.
  graph_->weights_loaded = false;
  if (mem == nullptr) {
    logError("weights: null pointer");
    return 0;
  }
  WeightReader reader(mem, len);
  try {
    for (auto& layer : graph_->layers) {
      reader.setContext(layer->name);
      if (layer->loadModel(reader) != 0 || reader.failed()) return 0;
    }
  } catch (const std::bad_alloc&) {
    logError("weights: out of memory");
    return 0;
  }
  graph_->weights_loaded = true;
  // Success returns the number of bytes the layers consumed, and every failure path returns 0.
  return static_cast<int>(reader.consumed());
}

Extractor Net::create_extractor() const { return Extractor(graph_, opt); }

}  // namespace ncnn
