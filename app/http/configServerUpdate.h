// The settings change behind POST "/config": checks each parameter in the order the HTTP
// library keeps them, writes the accepted ones and stops at the first refusal.
#ifndef PELLUCOR_APP_CONFIG_SERVER_UPDATE_H_
#define PELLUCOR_APP_CONFIG_SERVER_UPDATE_H_

#include <map>
#include <string>

class DbManager;

struct ConfigUpdateReply {
  int status;
  std::string body;
};

// `params` as cpp-httplib collects them: sorted by name, repeated names in arrival order.
// Parameters before a refused one stay written; no lock is taken, so concurrent changes
// interleave write by write.
ConfigUpdateReply applyConfigUpdate(DbManager& dbManager,
                                    const std::multimap<std::string, std::string>& params);

#endif  // PELLUCOR_APP_CONFIG_SERVER_UPDATE_H_
