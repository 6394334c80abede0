// NetworkSide, the network side's face to the service: it forwards each
// call to the hub (network_hub.h), and says how many lanes run. No session,
// listener or document logic lives here.
#include "tools/orvane-serve/network_side.h"

#include <algorithm>
#include <utility>

#include "tools/orvane-serve/network_hub.h"

namespace orvane_serve {

unsigned NetworkThreads() { return std::max(2u, std::min(8u, UsableProcessors() / 2)); }

NetworkSide::NetworkSide(const NetworkConfig& config, ReaderInbox& inbox)
    : impl_(std::make_shared<Impl>(config, inbox)) {}
NetworkSide::~NetworkSide() { impl_->Drain(); }
bool NetworkSide::Listen(std::string* error) { return impl_->Listen(error); }
std::uint16_t NetworkSide::Port() const { return impl_->Port(); }
bool NetworkSide::OnIpv6Loopback() const { return impl_->OnIpv6Loopback(); }
void NetworkSide::Run(bool signals) { impl_->Run(signals); }
void NetworkSide::Stop() { impl_->Stop(); }
void NetworkSide::Status(ReaderStatus status) { impl_->PostStatus(status); }
void NetworkSide::WhyAbsent(std::string reason) { impl_->PostWhyAbsent(std::move(reason)); }
void NetworkSide::Document(std::uint64_t number, std::string message, bool awaitingAnswer) {
  impl_->PostDocument(number, std::move(message), awaitingAnswer);
}
void NetworkSide::Answered(std::uint64_t number, std::string message) {
  impl_->PostAnswered(number, std::move(message));
}

}  // namespace orvane_serve
