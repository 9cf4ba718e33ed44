#pragma once
// Visiting a variant with one lambda per alternative: std::visit(Overloaded{...}, v). An
// alternative without its lambda does not compile, so a new one cannot be passed over unseen.

namespace tw {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace tw
