// The page-side half of the command channel.
//
// The script message handler lives in an isolated script world whose only script runs in the
// top frame: page scripts (and every sub-frame) cannot reach it. The page talks to that script
// through DOM events on its document carrying JSON texts; a cross-origin sub-frame cannot touch
// the top document, so it has no way in. Nothing the page sends is ever turned into code.
#include "gtk/app_impl.hpp"
#include "text.hpp"

namespace vellumtrack::desktop::gtk {

const char* const kIpcWorld = "vellumtrack-ipc";
const char* const kIpcHandler = "vellumtrack";

std::string isolated_bridge_script() {
    // The bounds hold before a message crosses into the program: what this script refuses costs
    // the program nothing, neither in WebKit's delivery nor further on. Lengths here are in
    // characters, none of which takes less than a byte; the layer counts bytes again.
    std::string script = R"JS((() => {
  const handler = window.webkit.messageHandlers.vellumtrack;
  const MAX_MESSAGE = __MAX_MESSAGE__;
  const MAX_IN_FLIGHT = __MAX_IN_FLIGHT__;
  const TOO_LONG = __TOO_LONG__;
  const IN_FLIGHT = __IN_FLIGHT__;
  let inFlight = 0;
  const send = (type, detail) => document.dispatchEvent(new CustomEvent(type, { detail }));
  const refuse = (id, text) => send('vellumtrack:ipc-reply', id + ' 0' + JSON.stringify(text));
  document.addEventListener('vellumtrack:ipc-request', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    // Far over the bound, the request is not even parsed: its number stands at its head.
    if (detail.length > MAX_MESSAGE + 64) {
      const head = /^\{"id":(\d+),/.exec(detail.slice(0, 64));
      if (head) refuse(Number(head[1]), TOO_LONG);
      return;
    }
    let request;
    try { request = JSON.parse(detail); } catch (_) { return; }
    if (!request || typeof request.id !== 'number') return;
    const id = request.id;
    let message = JSON.stringify({ cmd: request.cmd, args: request.args, href: location.href });
    request = null;
    const size = message.length;
    if (size > MAX_MESSAGE) {
      refuse(id, TOO_LONG);
      return;
    }
    if (inFlight + size > MAX_IN_FLIGHT) {
      refuse(id, IN_FLIGHT);
      return;
    }
    inFlight += size;
    const posted = handler.postMessage(message);
    message = null;
    // A reply is "<id> <status><value as JSON>": the native text goes on unparsed.
    posted.then(
      (reply) => {
        inFlight -= size;
        send('vellumtrack:ipc-reply', id + ' ' + reply);
      },
      (error) => {
        inFlight -= size;
        send('vellumtrack:ipc-reply', id + ' 0' + JSON.stringify(String(error)));
      });
  });
  globalThis.__vellumtrackDeliver = (text) => send('vellumtrack:ipc-event', text);
})();)JS";
    script = core::replace_all(script, "__MAX_MESSAGE__", std::to_string(kMaxPageMessageBytes));
    script =
        core::replace_all(script, "__MAX_IN_FLIGHT__", std::to_string(kMaxInFlightMessageBytes));
    script =
        core::replace_all(script, "__TOO_LONG__", nlohmann::json(too_long_refusal_text()).dump());
    return core::replace_all(script, "__IN_FLIGHT__",
                             nlohmann::json(in_flight_refusal_text()).dump());
}

const char* page_ipc_script() {
    return R"JS((() => {
  if (window.__VELLUMTRACK_IPC__) return;
  let nextId = 1;
  const pending = new Map();
  const listeners = new Map();
  document.addEventListener('vellumtrack:ipc-reply', (event) => {
    const detail = event.detail;
    if (typeof detail !== 'string') return;
    const space = detail.indexOf(' ');
    const id = Number(detail.slice(0, space));
    const call = pending.get(id);
    if (space < 1 || !call) return;
    pending.delete(id);
    let value;
    try {
      value = JSON.parse(detail.slice(space + 2));
    } catch (_) {
      call.reject('unreadable answer to command ' + call.cmd);
      return;
    }
    if (detail[space + 1] === '1') call.resolve(value); else call.reject(value);
  });
  document.addEventListener('vellumtrack:ipc-event', (event) => {
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    for (const listener of Array.from(listeners.values())) {
      if (listener.event !== message.event) continue;
      try {
        listener.handler({ event: message.event, payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    }
  });
  const invoke = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = nextId++;
    let detail;
    try {
      detail = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      reject(String(error));
      return;
    }
    pending.set(id, { cmd: String(cmd), resolve, reject });
    document.dispatchEvent(new CustomEvent('vellumtrack:ipc-request', { detail }));
  });
  const unlisten = (event, eventId) => {
    listeners.delete(eventId);
    return invoke('plugin:event|unlisten', { event, eventId });
  };
  const listen = async (event, handler) => {
    const eventId = nextId++;
    listeners.set(eventId, { event, handler });
    try {
      await invoke('plugin:event|listen', { event, handler: eventId });
    } catch (error) {
      listeners.delete(eventId);
      throw error;
    }
    return () => unlisten(event, eventId);
  };
  Object.defineProperty(window, '__VELLUMTRACK_IPC__', {
    value: Object.freeze({ invoke, listen, unlisten }),
    writable: false,
    configurable: false,
  });
})();)JS";
}

// The opener's link handler. It lives beside the message handler, out of the page's reach, and
// its messages say that they come from a user's click: a click that a page script makes
// (element.click(), a dispatched event) is not trusted and never gets here.
const char* link_click_script() {
    return R"JS((() => {
  const handler = window.webkit.messageHandlers.vellumtrack;
  window.addEventListener('click', (event) => {
    if (!event.isTrusted || event.defaultPrevented || event.button !== 0 || event.metaKey ||
        event.altKey) return;
    const target = event.target;
    const link = target && target.closest ? target.closest('a[href]') : null;
    if (!link) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href, location.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    const message = JSON.stringify(
      { cmd: 'plugin:opener|open_url', args: { url: url.href }, href: location.href, link: true });
    handler.postMessage(message).catch(() => {});
  });
})();)JS";
}

}  // namespace vellumtrack::desktop::gtk
