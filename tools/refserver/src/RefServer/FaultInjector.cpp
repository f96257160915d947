#include "RefServer/FaultInjector.h"

#include <stdexcept>

namespace quorvia::refserver {
namespace {

Json ruleJson(const FaultRule& rule) {
    Json json = {{"id", rule.id}, {"path", rule.path}, {"times", rule.remaining}, {"skip", rule.skip},
                 {"probability", rule.probability}, {"hits", rule.hits}};
    if (!rule.method.empty()) json["method"] = rule.method;
    if (!rule.bodyContains.empty()) json["body-contains"] = rule.bodyContains;
    if (!rule.queryContains.empty()) json["query-contains"] = rule.queryContains;
    if (rule.fault.status) json["status"] = rule.fault.status;
    if (rule.fault.delayMillis) json["delay-ms"] = rule.fault.delayMillis;
    if (rule.fault.drop) json["drop"] = true;
    if (rule.fault.dropAfterCommit) json["drop-after-commit"] = true;
    if (rule.fault.statusAfterCommit) json["after-commit"] = true;
    if (rule.fault.chunkDelayMillis) json["chunk-delay-ms"] = rule.fault.chunkDelayMillis;
    if (rule.fault.dropAfterBytes >= 0) json["drop-after-bytes"] = rule.fault.dropAfterBytes;
    return json;
}

}  // namespace

bool FaultInjector::globMatch(const std::string& pattern, const std::string& text) {
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string FaultInjector::add(const Json& json) {
    if (!json.is_object()) throw std::invalid_argument("a fault rule is a JSON object");
    FaultRule rule;
    auto text = [&](const char* key) {
        if (!json.contains(key)) return std::string();
        if (!json[key].is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
        return json[key].get<std::string>();
    };
    auto integer = [&](const char* key, int fallback, int low, int high) {
        if (!json.contains(key)) return fallback;
        if (!json[key].is_number_integer()) throw std::invalid_argument(std::string("\"") + key + "\" must be an integer");
        int value = json[key].get<int>();
        if (value < low || value > high) throw std::invalid_argument(std::string("\"") + key + "\" is out of range");
        return value;
    };
    rule.method = text("method");
    rule.path = text("path");
    if (rule.path.empty()) throw std::invalid_argument("\"path\" is required");
    rule.bodyContains = text("body-contains");
    rule.queryContains = text("query-contains");
    rule.fault.status = integer("status", 0, 0, 599);
    if (rule.fault.status != 0 && rule.fault.status < 100) throw std::invalid_argument("\"status\" is out of range");
    rule.fault.body = text("body");
    if (json.contains("content-type")) rule.fault.contentType = text("content-type");
    rule.fault.delayMillis = integer("delay-ms", 0, 0, 120000);
    rule.fault.drop = json.value("drop", false);
    rule.fault.dropAfterCommit = json.value("drop-after-commit", false);
    rule.fault.statusAfterCommit = json.value("after-commit", false);
    if (rule.fault.statusAfterCommit && rule.fault.status == 0) throw std::invalid_argument("\"after-commit\" needs a \"status\"");
    rule.fault.chunkDelayMillis = integer("chunk-delay-ms", 0, 0, 60000);
    if (json.contains("drop-after-bytes")) {
        if (!json["drop-after-bytes"].is_number_integer() || json["drop-after-bytes"].get<long long>() < 0) {
            throw std::invalid_argument("\"drop-after-bytes\" must be a byte count");
        }
        rule.fault.dropAfterBytes = json["drop-after-bytes"].get<long long>();
    }
    if (json.contains("headers")) {
        if (!json["headers"].is_object()) throw std::invalid_argument("\"headers\" must be an object");
        for (const auto& [name, value] : json["headers"].items()) {
            if (!value.is_string()) throw std::invalid_argument("header values must be strings");
            rule.fault.headers.emplace_back(name, value.get<std::string>());
        }
    }
    if (rule.fault.status == 0 && !rule.fault.drop && !rule.fault.dropAfterCommit && rule.fault.delayMillis == 0 &&
        !rule.fault.altersBody()) {
        throw std::invalid_argument(
            "a rule needs \"status\", \"drop\", \"drop-after-commit\", \"delay-ms\", \"chunk-delay-ms\" or \"drop-after-bytes\"");
    }
    rule.skip = integer("skip", 0, 0, 1000000);
    rule.remaining = integer("times", 1, -1, 1000000);
    if (rule.remaining == 0) rule.remaining = -1;
    if (json.contains("probability")) {
        if (!json["probability"].is_number()) throw std::invalid_argument("\"probability\" must be a number");
        rule.probability = json["probability"].get<double>();
        if (rule.probability < 0 || rule.probability > 1) throw std::invalid_argument("\"probability\" is out of range");
        if (!json.contains("times")) rule.remaining = -1;
    }
    std::lock_guard lock(mutex_);
    rule.id = "fault-" + std::to_string(next_++);
    rule.fault.ruleID = rule.id;
    rules_.push_back(rule);
    return rule.id;
}

bool FaultInjector::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    return std::erase_if(rules_, [&](const FaultRule& rule) { return rule.id == id; }) > 0;
}

void FaultInjector::clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

Json FaultInjector::list() const {
    std::lock_guard lock(mutex_);
    Json rules = Json::array();
    for (const auto& rule : rules_) rules.push_back(ruleJson(rule));
    return Json{{"faults", rules}};
}

std::optional<Fault> FaultInjector::match(const std::string& method, const std::string& path, const std::string& body,
                                         const std::string& query) {
    std::lock_guard lock(mutex_);
    for (FaultRule& rule : rules_) {
        if (rule.remaining == 0) continue;  // used up; kept so that its hits can be read
        if (!rule.method.empty() && rule.method != method) continue;
        if (!globMatch(rule.path, path)) continue;
        if (!rule.bodyContains.empty() && body.find(rule.bodyContains) == std::string::npos) continue;
        if (!rule.queryContains.empty() && query.find(rule.queryContains) == std::string::npos) continue;
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        if (rule.probability < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= rule.probability) {
            continue;
        }
        ++rule.hits;
        Fault fault = rule.fault;
        if (rule.remaining > 0) --rule.remaining;
        return fault;
    }
    return std::nullopt;
}

}  // namespace quorvia::refserver
