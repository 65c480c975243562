// Builds one visitor out of several lambdas: std::visit(Overloaded{...}, value).
#pragma once

namespace fw {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace fw
