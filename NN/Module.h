#pragma once

#include "Array/Array.h"
#include "Array/Safetensors.h"
#include "NN/LayerError.h"

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nn {

// The value of a parameter before the load: zeros of `shape` that take no memory (one shared,
// read-only zero seen through zero strides), so that building a full-size tree allocates nothing.
nd::Array placeholder(const nd::Shape &shape, nd::DType dtype = nd::DType::float32);
// True for arrays made by placeholder(), which no update has replaced yet.
bool isPlaceholder(const nd::Array &array);

// A node of a module tree. Each sub-module and parameter is registered under its checkpoint key;
// a parameter's full key is the dotted path of keys from the root. A key that begins with an
// underscore marks private state (rotary tables, derived codebooks): it stays out of
// parameters(), is neither loaded nor expected by update(), and its sub-tree is not walked.
//
// Modules live behind shared pointers and are never copied or moved: the tree holds the
// addresses of their members.
class Module {
public:
  Module() = default;
  virtual ~Module() = default;
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;

  // Every parameter of the tree under its full key ("layers.3.self_attn.q_proj.weight").
  nd::ArrayMap parameters() const;

  // Replaces every parameter by the tensor under its full key (the flat map a safetensors file
  // gives), strictly: each parameter needs a tensor of its shape and of a compatible dtype (a
  // floating parameter takes any float dtype and keeps it; any other only its own dtype), and
  // each tensor must land on a parameter. Tensors are taken as they are, sharing their storage.
  // On any fault throws UpdateError naming every key at fault, and nothing changes.
  void update(const nd::ArrayMap &weights);

  // This module (key "") and every module below it under its full key, parents first.
  std::vector<std::pair<std::string, Module *>> namedModules();

protected:
  // Registers the member `field` as the parameter `key`, holding its current value.
  void parameter(const std::string &key, nd::Array &field);

  // Registers `module` as the sub-module `key` and returns it.
  template <class M> std::shared_ptr<M> child(const std::string &key, std::shared_ptr<M> module) {
    addChild(key, module);
    return module;
  }

private:
  struct Member {
    std::string key;
    nd::Array *parameter = nullptr;
    std::shared_ptr<Module> module;
  };
  void addChild(const std::string &key, std::shared_ptr<Module> module);
  void checkNewKey(const std::string &key) const;
  void collect(const std::string &prefix, std::map<std::string, nd::Array *> &out) const;
  void collectModules(const std::string &prefix,
                      std::vector<std::pair<std::string, Module *>> &out);

  std::vector<Member> members_;
};

// A list of sub-modules of one type, keyed by their index from 0 ("layers.0", "layers.1", ...).
template <class M> class ModuleList : public Module {
public:
  // Appends `module` under the next index and returns it.
  std::shared_ptr<M> append(std::shared_ptr<M> module) {
    items_.push_back(child(std::to_string(items_.size()), std::move(module)));
    return items_.back();
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  // The module at `index`; throws LayerError past the end.
  M &operator[](std::size_t index) const {
    if (index >= items_.size()) {
      throw LayerError("ModuleList: index " + std::to_string(index) + " out of range for " +
                       std::to_string(items_.size()) + " modules");
    }
    return *items_[index];
  }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

private:
  std::vector<std::shared_ptr<M>> items_;
};

} // namespace nn
