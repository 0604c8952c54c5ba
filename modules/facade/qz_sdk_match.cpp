// Matching operations of the facade: similarities with their match probability, collection
// changes and searches handed to the process-wide matcher, and batch identification.
#include <omp.h>

#include <cmath>
#include <exception>
#include <vector>

#include "facade/sdk_impl.h"
#include "facade/template_rule.h"
#include "matcher/matcher.h"
#include "matcher/matcherFactory.h"
#include "qz_sdk.h"

namespace Pellucor {

namespace {

// Only the exact name "qzv4" selects the steeper coefficients; "lite", an empty name or any other
// name gets the other pair.
bool isQzv4(const Faceprint& faceprint) { return faceprint.modelName == "qzv4"; }

}  // namespace

// The factory is asked on every call with this instance's options and logger, and it decides which
// matcher comes back.
Matcher* SDK::Impl::getMatcher() { return MatcherFactory::getMatcher(options, logger); }

float SDK::Impl::getMatchProbability(float similarity, bool qzv4) {
  const float a = qzv4 ? 24.64509f : 12.692123f;
  const float b = qzv4 ? -6.6153936f : -4.0483346f;
  // A product and a sum, each rounded to single precision; never a fused multiply-add.
  volatile float product = a * similarity;
  const float t = product + b;
  const float e = std::exp(-t);
  // The reciprocal is taken in double and rounded to float once. When t is very negative, exp
  // overflows to infinity and the result becomes 0.
  return static_cast<float>(1.0 / (static_cast<double>(e) + 1.0));
}

ErrorCode SDK::getSimilarity(const Faceprint& a, const Faceprint& b, float& matchProbability,
                             float& similarity) {
  // A refused pair returns before similarity and matchProbability are written, so both keep the
  // caller's values.
  if (!isRecognizerTemplate(a) || !isRecognizerTemplate(b)) return OPERATION_FAILED;
  const ErrorCode result =
      Matcher::getSimilarity(a.featureVector, b.featureVector, similarity, a.modelOptions.matchSpeedOpt);
  // The probability is computed even when the comparison failed, from whatever value similarity
  // holds after the call. Only the model of a picks the coefficients.
  matchProbability = Impl::getMatchProbability(similarity, isQzv4(a));
  return result;
}

ErrorCode SDK::createDatabaseConnection(const std::string& target) {
  // With in-memory storage, the matcher is neither created nor asked for a connection.
  if (impl->options.databaseManagementSystem == MEMORY_ONLY) return SUCCESS;
  return impl->getMatcher()->createDatabaseConnection(target);
}

ErrorCode SDK::createLoadCollection(const std::string& name) {
  return impl->getMatcher()->createLoadCollection(name);
}

ErrorCode SDK::enrollTemplate(const Faceprint& faceprint, const std::string& identity, std::string& uuid) {
  // Refused before the matcher sees it, so it fixes no collection's kind of template.
  if (!isRecognizerTemplate(faceprint)) return ENROLLMENT_FAILED;
  return impl->getMatcher()->enrollIdentity(faceprint, identity, uuid);
}

ErrorCode SDK::removeByUUID(const std::string& uuid) { return impl->getMatcher()->removeByUUID(uuid); }

ErrorCode SDK::removeByIdentity(const std::string& identity) {
  return impl->getMatcher()->removeByIdentity(identity);
}

ErrorCode SDK::identifyTopCandidate(const Faceprint& probe, Candidate& candidate, bool& found,
                                    float threshold) {
  if (!isRecognizerTemplate(probe)) {
    found = false;
    return OPERATION_FAILED;
  }
  // The probability below is filled whatever the result is, from candidate.similarity as it
  // stands.
  const ErrorCode result = impl->getMatcher()->identifyTopCandidate(probe, candidate, found, threshold);
  candidate.matchProbability = Impl::getMatchProbability(candidate.similarity, isQzv4(probe));
  return result;
}

ErrorCode SDK::identifyTopCandidates(const Faceprint& probe, std::vector<Candidate>& candidates, bool& found,
                                     unsigned int n, float threshold) {
  // Cleared first, so a refused probe leaves an empty list.
  candidates.clear();
  if (!isRecognizerTemplate(probe)) {
    found = false;
    return OPERATION_FAILED;
  }
  const bool qzv4 = isQzv4(probe);
  // n == 1 takes the single-candidate path, so the list then holds exactly one entry, even when
  // nothing was found or the search failed.
  if (n == 1) {
    Candidate candidate{};
    const ErrorCode result = identifyTopCandidate(probe, candidate, found, threshold);
    candidate.matchProbability = Impl::getMatchProbability(candidate.similarity, qzv4);
    candidates.push_back(candidate);
    return result;
  }
  const ErrorCode result = impl->getMatcher()->identifyTopCandidates(probe, candidates, found, n, threshold);
  // On failure, the candidates are returned without probabilities.
  if (result != SUCCESS) return result;
  for (Candidate& candidate : candidates) {
    candidate.matchProbability = Impl::getMatchProbability(candidate.similarity, qzv4);
  }
  return SUCCESS;
}

ErrorCode SDK::batchIdentifyTopCandidate(const std::vector<Faceprint>& probes,
                                         std::vector<Candidate>& candidates, std::vector<bool>& found,
                                         float threshold) {
  const size_t count = probes.size();
  // Resizing keeps any earlier entries at the lower indices, so a refused or throwing probe leaves
  // its slot as the caller passed it.
  candidates.resize(count);
  found.resize(count, false);
  // One byte per probe: workers never share a word of the caller's bit vector.
  std::vector<unsigned char> foundBytes(count, 0);
  // Taken once outside the region, so every thread works on the same instance.
  Impl& state = *impl;
#pragma omp parallel
  {
    const size_t threads = static_cast<size_t>(omp_get_num_threads());
    const size_t thread = static_cast<size_t>(omp_get_thread_num());
    // Contiguous, near-equal ranges: the first `extra` threads take one more probe. With 10 probes
    // on 4 threads (base 2, extra 2), the ranges are [0,3), [3,6), [6,8) and [8,10). With no
    // probes, every range is empty.
    const size_t base = count / threads;
    const size_t extra = count % threads;
    const size_t begin = thread * base + (thread < extra ? thread : extra);
    const size_t end = begin + base + (thread < extra ? 1 : 0);
    for (size_t i = begin; i < end; ++i) {
      // A refused probe leaves its candidate untouched and its flag false.
      if (!isRecognizerTemplate(probes[i])) {
        state.logger->warn("Batch identification of probe {} refused: no template of a recognizer", i);
        continue;
      }
      try {
        // Works on a copy, so an exception thrown partway leaves candidates[i] unchanged.
        Candidate candidate = candidates[i];
        bool probeFound = false;
        // The returned ErrorCode is not looked at; a probe counts as failed only when this throws.
        state.getMatcher()->identifyTopCandidate(probes[i], candidate, probeFound, threshold);
        candidate.matchProbability = Impl::getMatchProbability(candidate.similarity, isQzv4(probes[i]));
        candidates[i] = std::move(candidate);
        foundBytes[i] = probeFound ? 1 : 0;
      } catch (const std::exception& error) {
        state.logger->warn("Batch identification of probe {} failed: {}", i, error.what());
      } catch (...) {
        state.logger->warn("Batch identification of probe {} failed", i);
      }
    }
  }
  // Copied back serially once all threads have joined. The batch reports SUCCESS whatever happened
  // to each probe, and failures appear only in the log.
  for (size_t i = 0; i < count; ++i) found[i] = foundBytes[i] != 0;
  return SUCCESS;
}

}  // namespace Pellucor
