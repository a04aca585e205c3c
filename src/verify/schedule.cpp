// The service's own use of the trail: the periodic check of what it stored recently and the
// signing of the chain's heads, with their members of config.json.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include "common/log.h"
#include "config/config.h"
#include "metrics/metrics.h"
#include "store/store.h"
#include "verify/verify.h"

namespace verify {

namespace {

// Looks up one member of "trail_check". An absent or null member yields `fallback`, which is not
// held against the limits. Both limits are allowed values: with a least of 3600, 3600 passes and
// 3599 throws. A number written as 60.0 is refused too, because it is not an integer in JSON.
std::chrono::seconds seconds_of(const config::Json& check, const char* name,
                                std::chrono::seconds fallback, std::int64_t least,
                                std::int64_t most) {
  auto it = check.find(name);
  if (it == check.end() || it->is_null()) return fallback;
  if (!it->is_number_integer() || it->get<std::int64_t>() < least ||
      it->get<std::int64_t>() > most) {
    throw std::runtime_error(fmt::format(
        "\"trail_check\".\"{}\" in {} is {}, not a whole number of seconds from {} to {}", name,
        config::CONFIG_FILE, it->dump(), least, most));
  }
  return std::chrono::seconds(it->get<std::int64_t>());
}

}  // namespace

// A missing or null "trail_check" leaves the defaults of Schedule in force, while one of another
// type throws, so a mistyped setting does not pass for an absent one.
Schedule schedule_of(const config::Json& top) {
  Schedule schedule;
  if (!top.is_object() || !top.contains("trail_check") || top["trail_check"].is_null()) {
    return schedule;
  }
  const config::Json& check = top["trail_check"];
  if (!check.is_object()) {
    throw std::runtime_error(fmt::format("\"trail_check\" in {} is a {}, not an object",
                                         config::CONFIG_FILE, check.type_name()));
  }
  // The current value serves as the fallback, so an absent member keeps its default. The interval
  // may be 0 and reaches up to 7 days (7 * 86400 = 604800); the window runs from one hour to 366
  // days (366 * 86400 = 31622400).
  schedule.interval = seconds_of(check, "interval", schedule.interval, 0, 604800);
  schedule.window = seconds_of(check, "window", schedule.window, 3600, 31622400);
  return schedule;
}

// The configuration is loaded anew on each call, so an edited window or database setting applies
// from the next check. Database errors end here, logged and counted; the std::runtime_error that
// schedule_of throws for a bad setting goes on to the caller.
void scheduled_check() {
  try {
    config::Json top = config::load_config();
    Schedule schedule = schedule_of(top);
    // Taken before connecting, so a slow connection does not move the start of the window. With a
    // window of 3600, a check begun at 12:00 covers what was stored since 11:00.
    auto since = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()) -
                 schedule.window;
    store::PgConnection conn =
        store::connect(config::db_params_of(top), config::database_stall_timeout_of(top));
    Options options;
    options.stored_since = events::format_timestamp(since);
    for (const SvmResult& r : verify_chains(conn, options)) {
      // Recorded before the branch, so an intact chain reports its result as well as a broken one.
      metrics::record_trail_check(r.svm, r.breaks);
      if (r.intact()) {
        logging::info(fmt::format("[{}] The stored trail is intact: {} rows in {} batches", r.svm,
                                  r.rows, r.links));
      } else {
        // Reads the first entry of r.where, so a result that is not intact must carry at least
        // one.
        logging::error(fmt::format("[{}] The stored trail is broken: {} problem{}, the first: {}",
                                   r.svm, r.breaks, r.breaks == 1 ? "" : "s", r.where.front()));
      }
    }
  } catch (const store::DbError& e) {
    logging::error(fmt::format("Trail check failed: {}", logging::error_text(e.what())));
    metrics::count_db_error(metrics::NO_SVM);
  }
}

// An empty result means that signing is not configured. Once "trail_signing" is there, a missing,
// empty or non-text key_file is an error rather than a reason to go without signatures.
std::optional<Signing> signing_of(const config::Json& top) {
  if (!top.is_object() || !top.contains("trail_signing") || top["trail_signing"].is_null()) {
    return std::nullopt;
  }
  const config::Json& member = top["trail_signing"];
  // The order matters: each test makes the next one valid, from object to member to text.
  if (!member.is_object() || !member.contains("key_file") || !member["key_file"].is_string() ||
      member["key_file"].get<std::string>().empty()) {
    throw std::runtime_error(fmt::format(
        "\"trail_signing\" in {} is {}, not an object with \"key_file\" naming the private key",
        config::CONFIG_FILE, member.dump()));
  }
  Signing signing;
  signing.key_file = member["key_file"].get<std::string>();
  auto it = member.find("interval");
  if (it != member.end() && !it->is_null()) {
    // Unlike the interval of "trail_check", 0 is refused here.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 1 ||
        it->get<std::int64_t>() > 604800) {
      throw std::runtime_error(fmt::format(
          "\"trail_signing\".\"interval\" in {} is {}, not a whole number of seconds from 1 to "
          "604800",
          config::CONFIG_FILE, it->dump()));
    }
    signing.interval = std::chrono::seconds(it->get<std::int64_t>());
  }
  return signing;
}

void scheduled_signing() {
  try {
    config::Json top = config::load_config();
    std::optional<Signing> signing = signing_of(top);
    if (!signing) return;
    // Loaded before connecting, so an unusable key file ends the run without opening a database
    // connection.
    SigningKey key(signing->key_file);
    store::PgConnection conn =
        store::connect(config::db_params_of(top), config::database_stall_timeout_of(top));
    std::size_t n = sign_heads(conn, key);
    // A run that finds each head signed already logs nothing.
    if (n > 0) logging::info(fmt::format("Signed the trail's head of {} SVMs", n));
  } catch (const store::DbError& e) {
    // Only this handler adds to the database error metric; a bad setting or key file lands in the
    // one below and is just logged.
    logging::error(fmt::format("Trail signing failed: {}", logging::error_text(e.what())));
    metrics::count_db_error(metrics::NO_SVM);
  } catch (const std::runtime_error& e) {
    logging::error(fmt::format("Trail signing failed: {}", logging::error_text(e.what())));
  }
}

}  // namespace verify
