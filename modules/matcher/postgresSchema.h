// The PostgreSQL store's database creation, which connecting uses before the store has a
// connection of its own; the collection's tables and statements are members of the store.
#ifndef PELLUCOR_MATCHER_POSTGRESSCHEMA_H_
#define PELLUCOR_MATCHER_POSTGRESSCHEMA_H_

#include <string>

namespace Pellucor {
namespace postgres {

// Makes the database `name` on the server of the connection text `target` unless it is there.
// Throws the client library's exceptions when the server refuses.
void ensureDatabase(const std::string& target, const std::string& name);

}  // namespace postgres
}  // namespace Pellucor

#endif  // PELLUCOR_MATCHER_POSTGRESSCHEMA_H_
