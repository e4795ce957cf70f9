#include "service/mode_handlers.hpp"

#include "client/request_app_response.hpp"
#include "service/protocol.hpp"
#include "service/test_app_node.hpp"

namespace mirl {

namespace {

DispatchHandlers handlersOfBothModes() {
  return {
      .message = whenBodyPresent<SendMessage>(
          [](const DispatchContext& context, const SendMessage& body) {
            pubsubMessageHandler(context.author, body);
          }),
      .updatePeer = whenBodyPresent<UpdatePeer>(
          [](const DispatchContext& context, const UpdatePeer& body) {
            pubsubUpdateHandler(context.author, body);
          }),
      .requestAppNode = whenBodyPresent<RequestAppNode>(
          [](const DispatchContext& context, const RequestAppNode& body) {
            pubsubRequestAppIDHandle(context.author, body, context.ps, context.publicIP,
                                     context.mirlServerPath);
          }),
      .responseAppNode = whenBodyPresent<ResponseAppNode>(
          [](const DispatchContext& context, const ResponseAppNode& body) {
            pubsubResponseIDHandle(context.author, body);
          }),
  };
}

}  // namespace

DispatchHandlers serviceModeHandlers(DiscoveryWorker& discovery) {
  DispatchHandlers handlers = handlersOfBothModes();
  handlers.discoverNode = whenBodyPresent<NodeInfo>(
      [&discovery](const DispatchContext& context, const NodeInfo& body) {
        discovery.announcementArrived(context, body);
      });
  handlers.discoverNodeResponse = whenBodyPresent<NodeInfo>(
      [&discovery](const DispatchContext& context, const NodeInfo& body) {
        discovery.answerArrived(context, body);
      });
  return handlers;
}

DispatchHandlers clientModeHandlers() {
  DispatchHandlers handlers = handlersOfBothModes();
  skipDiscovery(handlers);
  return handlers;
}

}  // namespace mirl
