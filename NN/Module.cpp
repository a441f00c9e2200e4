/*
 * Keeps, for each node, a list of keys that point either at an array field or at a shared child,
 * and derives full dotted keys by walking that list from the root. Constructors fill the list.
 * Reading and updating the parameters start from the same walk, so they agree on which keys exist.
 * An update checks everything first and then writes through the collected addresses, which is why
 * a registered field must stay where it is.
 */
#include "NN/Module.h"

#include "Array/Storage.h"

#include <algorithm>
#include <cstddef>

namespace nn {
namespace {

// Eight zero bytes hold one element of any dtype. The storage is external, so it is read-only
// and not counted as allocated memory.
const std::shared_ptr<nd::Storage> &zeroStorage() {
  static const std::byte zeros[8] = {};
  // The static array needs no freeing, so the deleter does nothing. Being a function-local static,
  // the storage is created once, and isPlaceholder relies on that single identity.
  static const auto storage = std::make_shared<nd::Storage>(
      zeros, sizeof zeros, std::shared_ptr<const void>(zeros, [](const void *) {}));
  return storage;
}

bool isPrivate(const std::string &key) {
  // Needs a non-empty key, which checkNewKey ensures at registration.
  return key.front() == '_';
}

std::string join(const std::string &prefix, const std::string &key) {
  return prefix.empty() ? key : prefix + "." + key;
}

// Floating parameters keep whatever float dtype the checkpoint stores; packed weights and
// integer scales must arrive exactly as they are packed.
bool fits(const nd::Array &parameter, const nd::Array &tensor) {
  if (parameter.shape() != tensor.shape()) {
    return false;
  }
  // A float32 placeholder accepts any floating tensor, while a uint32 one accepts only uint32.
  return nd::isFloating(parameter.dtype()) ? nd::isFloating(tensor.dtype())
                                           : parameter.dtype() == tensor.dtype();
}

std::string describe(const nd::Array &array) {
  return std::string(nd::dtypeName(array.dtype())) + " " + nd::formatShape(array.shape());
}

// A missing checkpoint lists every parameter; the first few say what is wrong.
constexpr std::size_t listedProblems = 10;

std::string updateMessage(const std::vector<std::string> &problems) {
  std::string message = "update:";
  const std::size_t listed = std::min(problems.size(), listedProblems);
  for (std::size_t i = 0; i < listed; ++i) {
    message += (i == 0 ? " " : "; ") + problems[i];
  }
  // With 12 problems the message lists ten and ends in "; and 2 more".
  if (problems.size() > listed) {
    message += "; and " + std::to_string(problems.size() - listed) + " more";
  }
  return message;
}

} // namespace

nd::Array placeholder(const nd::Shape &shape, nd::DType dtype) {
  // Zero strides map every index to the same element: shape [3, 4] gets strides [0, 0], so all 12
  // entries read one zero.
  return nd::Array(zeroStorage(), shape, nd::Strides(shape.size(), 0), 0, dtype);
}

bool isPlaceholder(const nd::Array &array) {
  // Compares the storage, not the values, so a loaded tensor full of zeros does not count as a
  // placeholder.
  return array.storage() == zeroStorage();
}

nd::ArrayMap Module::parameters() const {
  std::map<std::string, nd::Array *> fields;
  collect("", fields);
  nd::ArrayMap result;
  for (const auto &[key, field] : fields) {
    result.emplace(key, *field);
  }
  return result;
}

void Module::update(const nd::ArrayMap &weights) {
  std::map<std::string, nd::Array *> fields;
  collect("", fields);
  std::vector<std::string> problems;
  for (const auto &[key, field] : fields) {
    const auto found = weights.find(key);
    if (found == weights.end()) {
      problems.push_back("no tensor for " + key + " " + describe(*field));
    } else if (!fits(*field, found->second)) {
      problems.push_back(key + ": parameter " + describe(*field) + ", tensor " +
                         describe(found->second));
    }
  }
  // The reverse check finds tensors that no parameter takes. One stored under a private key is
  // reported here too, since collect skips such keys.
  for (const auto &[key, tensor] : weights) {
    if (!fields.contains(key)) {
      problems.push_back("no parameter for " + key + " " + describe(tensor));
    }
  }
  if (!problems.empty()) {
    throw UpdateError(updateMessage(problems));
  }
  // Nothing has been written up to here. at() finds every key, because a missing one would have
  // been a problem above.
  for (const auto &[key, field] : fields) {
    *field = weights.at(key);
  }
}

std::vector<std::pair<std::string, Module *>> Module::namedModules() {
  std::vector<std::pair<std::string, Module *>> result;
  collectModules("", result);
  return result;
}

void Module::parameter(const std::string &key, nd::Array &field) {
  checkNewKey(key);
  members_.push_back({key, &field, nullptr});
}

void Module::addChild(const std::string &key, std::shared_ptr<Module> module) {
  checkNewKey(key);
  // collect takes a member without a parameter to be a module and dereferences it, so a null one
  // must not get in.
  if (module == nullptr) {
    throw LayerError("Module: no module given for \"" + key + "\"");
  }
  members_.push_back({key, nullptr, std::move(module)});
}

void Module::checkNewKey(const std::string &key) const {
  // A dot inside a key could make two paths read alike: "a.b" on one node and "b" under its child
  // "a". Without dots, and with keys unique per node, full keys are unique in the tree.
  if (key.empty() || key.find('.') != std::string::npos) {
    throw LayerError("Module: invalid key \"" + key + "\"");
  }
  for (const Member &member : members_) {
    if (member.key == key) {
      throw LayerError("Module: key \"" + key + "\" registered twice");
    }
  }
}

void Module::collect(const std::string &prefix, std::map<std::string, nd::Array *> &out) const {
  for (const Member &member : members_) {
    if (isPrivate(member.key)) {
      continue;
    }
    const std::string key = join(prefix, member.key);
    if (member.parameter != nullptr) {
      out.emplace(key, member.parameter);
    } else {
      member.module->collect(key, out);
    }
  }
}

void Module::collectModules(const std::string &prefix,
                            std::vector<std::pair<std::string, Module *>> &out) {
  // Adding itself before descending puts each parent ahead of its children.
  out.emplace_back(prefix, this);
  for (const Member &member : members_) {
    if (member.module != nullptr && !isPrivate(member.key)) {
      member.module->collectModules(join(prefix, member.key), out);
    }
  }
}

} // namespace nn
