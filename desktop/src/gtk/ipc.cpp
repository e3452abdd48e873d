// The native half of the command channel, event delivery to pages and script evaluation.
// Every completion hops to the main thread here, once.
#include <cstdio>
#include <optional>

#include "desktop/main_thread.hpp"
#include "gtk/app_impl.hpp"

namespace vellumtrack::desktop::gtk {
namespace {

using nlohmann::json;

// What one page-side promise needs to be finished: the reply, and the engine context that the
// message came in on. Both are main-thread objects; this record is created, used and freed on
// the main thread only.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* message_reply, JSCContext* message_context)
        : reply(webkit_script_message_reply_ref(message_reply)),
          context(gtk::GObjectPtr<JSCContext>::retain(message_context)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        VT_ASSERT_MAIN();
        webkit_script_message_reply_unref(reply);
    }

    WebKitScriptMessageReply* reply;
    // The reply value is built in the message's own context. A context of our own
    // (jsc_context_new) is a second engine instance in this process, and answering through one
    // corrupted the engine's heap under load.
    gtk::GObjectPtr<JSCContext> context;
};

// Finishes one page-side promise from any thread; the engine is touched on the main thread only.
class ScriptReplySink : public detail::ReplySink {
  public:
    ScriptReplySink(WebKitScriptMessageReply* reply, JSCValue* message)
        : pending_(new PendingReply(reply, jsc_value_get_context(message))) {
        VT_ASSERT_MAIN();
    }
    ScriptReplySink(const ScriptReplySink&) = delete;
    ScriptReplySink& operator=(const ScriptReplySink&) = delete;

    ~ScriptReplySink() override {
        // The Responder answers every call before its sink goes, so this only runs when the
        // main loop has ended; the reply is then released there or not at all.
        if (PendingReply* pending = std::exchange(pending_, nullptr)) {
            release_on_main(pending);
        }
    }

    void finish(bool ok, std::string value_json) override {
        PendingReply* pending = std::exchange(pending_, nullptr);
        if (!pending) {
            return;
        }
        // Replies are data: the status, then the value's JSON text as the dispatcher wrote it.
        // The page parses it once and never runs it.
        std::string reply = std::move(value_json);
        reply.insert(reply.begin(), ok ? '1' : '0');
        if (is_main_thread()) {
            answer(std::unique_ptr<PendingReply>(pending), reply);
            return;
        }
        // Once the loop has ended the task is dropped unrun: the ended engine keeps the reply.
        post_to_main([pending, reply = std::move(reply)] {
            answer(std::unique_ptr<PendingReply>(pending), reply);
        });
    }

  private:
    static void answer(std::unique_ptr<PendingReply> pending, const std::string& reply) {
        VT_ASSERT_MAIN();
        JSCValue* reply_value = jsc_value_new_string(pending->context.get(), reply.c_str());
        webkit_script_message_reply_return_value(pending->reply, reply_value);
        g_object_unref(reply_value);
    }

    static void release_on_main(PendingReply* pending) {
        if (is_main_thread()) {
            delete pending;
        } else {
            post_to_main([pending] { delete pending; });
        }
    }

    PendingReply* pending_;
};

void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, bool ok, const json& value) {
    ScriptReplySink sink(reply, message);
    sink.finish(ok, value.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool handle_event_command(detail::WindowRecord& record, std::string_view command,
                          Invocation& call) {
    if (command == "listen") {
        auto event = call.arg<std::string>("event");
        auto handler = call.arg<std::uint64_t>("handler");
        if (!event) {
            call.responder.reject(event.error());
        } else if (!handler) {
            call.responder.reject(handler.error());
        } else if (!is_valid_event_name(*event)) {
            call.responder.reject(invalid_args_text("event", call.command,
                                                    "invalid event name " + json(*event).dump()));
        } else {
            record.page_listeners[*event].insert(*handler);
            call.responder.resolve(*handler);
            send_held_events(record, *event);
        }
        return true;
    }
    if (command == "unlisten") {
        auto event = call.arg<std::string>("event");
        auto id = call.arg<std::uint64_t>("eventId");
        if (!event) {
            call.responder.reject(event.error());
        } else if (!id) {
            call.responder.reject(id.error());
        } else {
            if (auto it = record.page_listeners.find(*event); it != record.page_listeners.end()) {
                it->second.erase(*id);
                if (it->second.empty()) {
                    record.page_listeners.erase(it);
                }
            }
            call.responder.resolve(nullptr);
        }
        return true;
    }
    return false;
}

}  // namespace

namespace {

// Runs one permitted call's handler. Main thread.
void dispatch(App::Impl& app, const std::shared_ptr<detail::WindowRecord>& record,
              std::string command, json args, std::string url, const CommandScope* scope,
              std::unique_ptr<ScriptReplySink> sink) {
    VT_ASSERT_MAIN();
    Invocation call;
    call.app = app.owner;
    call.command = command;
    call.args = args.is_null() ? json::object() : std::move(args);
    call.window = Window(record, record->label);
    call.url = std::move(url);
    call.scope = scope;
    call.responder = Responder(command, std::move(sink));

    bool handled = false;
    try {
        if (command.starts_with("plugin:")) {
            auto bar = command.find('|');
            if (bar != std::string::npos) {
                std::string plugin = command.substr(7, bar - 7);
                std::string_view name = std::string_view(command).substr(bar + 1);
                if (plugin == "event") {
                    handled = handle_event_command(*record, name, call);
                } else {
                    for (auto& p : app.plugins) {
                        if (p->name() == plugin) {
                            handled = p->handle(name, call);
                            break;
                        }
                    }
                }
            }
        } else if (app.options.on_invoke) {
            handled = app.options.on_invoke(call);
        }
    } catch (const std::exception& e) {
        call.responder.reject(std::string(e.what()));
        return;
    } catch (...) {
        call.responder.reject("コマンド " + command + " の実行に失敗しました");
        return;
    }
    if (!handled) {
        call.responder.reject(not_found_text(command));
    }
}

// What the main thread knows of a message when it arrives: the sender, the page it showed then,
// and where the answer goes. The reply is held through a shared cell because the task queues
// take copyable tasks only.
struct ArrivedMessage {
    std::weak_ptr<detail::WindowRecord> record;
    std::string label;
    std::string committed_url;
    std::string text;
    std::shared_ptr<std::unique_ptr<ScriptReplySink>> sink;
};

void refuse(const ArrivedMessage& message, const std::string& text) {
    if (auto sink = std::move(*message.sink)) {
        sink->finish(false, json(text).dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

// Reads one message and checks it against the grant table off the main thread; a permitted call
// goes to its handler on the main thread.
void read_message(App::Impl& app, ArrivedMessage message) {
    json request = json::parse(message.text, nullptr, false);
    message.text = std::string();
    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string() ||
        !request.contains("href") || !request["href"].is_string()) {
        refuse(message, "invalid command message");
        return;
    }
    std::string command = request["cmd"].get<std::string>();
    // The page whose document was shown when the message came decides, not the address a
    // navigation is on its way to; the URL the page itself saw must pass too, so a message sent
    // just before a navigation cannot borrow the next page's rights.
    const std::string& href = request["href"].get_ref<const std::string&>();
    // Only the link handler's own messages say so; the page's requests are relayed without it.
    const bool link_click = request.contains("link") && request["link"] == true;

    const GrantTable& grants = app.options.grants;
    auto grant = grants.check(command, Caller{message.label, message.committed_url, link_click});
    if (!grant || !grants.check(command, Caller{message.label, href, link_click})) {
        refuse(message, not_allowed_text(command));
        return;
    }
    json args = request.contains("args") ? std::move(request["args"]) : json::object();
    // Tasks reach the main thread in the order they were posted, so calls keep their order.
    post_to_main([&app, record = std::move(message.record), command = std::move(command),
                  args = std::move(args), url = std::move(message.committed_url),
                  scope = grant->scope, sink = std::move(message.sink)]() mutable {
        auto alive = record.lock();
        if (!alive || alive->destroyed || !*sink) {
            return;
        }
        dispatch(app, alive, std::move(command), std::move(args), std::move(url), scope,
                 std::move(*sink));
    });
}

// Messages are read one at a time, in the order they came, on one of the async pool's threads.
void read_in_order(App::Impl& app, std::function<void()> read) {
    {
        std::lock_guard<std::mutex> held(app.reader_mutex);
        app.reader_queue.push_back(std::move(read));
        if (app.reader_busy) {
            return;
        }
        app.reader_busy = true;
    }
    const bool queued = app.async_pool->submit([&app] {
        for (;;) {
            std::function<void()> next;
            {
                std::lock_guard<std::mutex> held(app.reader_mutex);
                if (app.reader_queue.empty()) {
                    app.reader_busy = false;
                    return;
                }
                next = std::move(app.reader_queue.front());
                app.reader_queue.pop_front();
            }
            try {
                next();
            } catch (...) {
                // The message's reply goes unanswered; the messages behind it are still read.
            }
        }
    });
    if (!queued) {
        std::lock_guard<std::mutex> held(app.reader_mutex);
        app.reader_busy = false;
    }
}

// The message's text, or nothing when it is longer than kMaxPageMessageBytes. The length is
// asked first: no character takes less than a byte, so a far longer text is never copied.
std::optional<std::string> bounded_text(JSCValue* message) {
    JSCValue* length = jsc_value_object_get_property(message, "length");
    const bool too_long = length != nullptr && jsc_value_is_number(length) &&
                          jsc_value_to_double(length) > static_cast<double>(kMaxPageMessageBytes);
    if (length != nullptr) {
        g_object_unref(length);
    }
    if (too_long) {
        return std::nullopt;
    }
    char* text = jsc_value_to_string(message);
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    if (copy.size() > kMaxPageMessageBytes) {
        return std::nullopt;
    }
    return copy;
}

}  // namespace

void on_script_message(App::Impl& app, const std::shared_ptr<detail::WindowRecord>& record,
                       JSCValue* message, WebKitScriptMessageReply* reply) {
    VT_ASSERT_MAIN();
    if (!jsc_value_is_string(message)) {
        reply_now(reply, message, false, "invalid command message");
        return;
    }
    std::optional<std::string> text = bounded_text(message);
    if (!text) {
        // Nothing is answered: a page that sends this much is not one of ours at work.
        std::fprintf(stderr,
                     "[desktop] a message from window %s was refused: longer than %zu bytes\n",
                     record->label.c_str(), kMaxPageMessageBytes);
        return;
    }
    ArrivedMessage arrived{record, record->label, record->committed_url, std::move(*text),
                           std::make_shared<std::unique_ptr<ScriptReplySink>>(
                               std::make_unique<ScriptReplySink>(reply, message))};
    read_in_order(app, [&app, arrived = std::move(arrived)]() mutable {
        read_message(app, std::move(arrived));
    });
}

void send_event_to_page(detail::WindowRecord& record, const Event& event) {
    VT_ASSERT_MAIN();
    if (record.destroyed || !record.page_listeners.contains(event.name)) {
        return;
    }
    json message = {{"event", event.name}, {"payload", event.payload}};
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    // The payload travels as an argument value, never as script text.
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "message", g_variant_new_string(text.c_str()));
    GVariant* arguments = g_variant_dict_end(&dict);
    webkit_web_view_call_async_javascript_function(record.view.get(),
                                                   "__vellumtrackDeliver(message);", -1, arguments,
                                                   kIpcWorld, nullptr, nullptr, nullptr, nullptr);
}

void send_held_events(detail::WindowRecord& record, const std::string& event) {
    VT_ASSERT_MAIN();
    std::vector<Event> due;
    std::erase_if(record.held_events, [&](Event& held) {
        if (held.name != event) {
            return false;
        }
        due.push_back(std::move(held));
        return true;
    });
    for (const auto& held : due) {
        send_event_to_page(record, held);
    }
}

namespace {

struct EvalRequest {
    std::function<void(Result<json>)> done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer user_data) {
    std::unique_ptr<EvalRequest> request(static_cast<EvalRequest*>(user_data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    Result<json> answer = json(nullptr);
    if (!value) {
        answer = err(Error{error ? error->message : "スクリプトを実行できませんでした"});
        if (error) {
            g_error_free(error);
        }
    } else {
        if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
            char* text = jsc_value_to_json(value, 0);
            JSCException* exception = jsc_context_get_exception(jsc_value_get_context(value));
            if (!text || exception) {
                answer = err(Error{"スクリプトの値を JSON にできません"});
                if (exception) {
                    jsc_context_clear_exception(jsc_value_get_context(value));
                }
            } else {
                json parsed = json::parse(text, nullptr, false);
                if (parsed.is_discarded()) {
                    answer = err(Error{"スクリプトの値を JSON にできません"});
                } else {
                    answer = std::move(parsed);
                }
            }
            g_free(text);
        }
        g_object_unref(value);
    }
    if (request->done) {
        request->done(std::move(answer));
    }
}

}  // namespace

void evaluate_in_page(const std::shared_ptr<detail::WindowRecord>& record, std::string script,
                      std::function<void(Result<json>)> done) {
    VT_ASSERT_MAIN();
    if (record->destroyed) {
        if (done) {
            done(err(Error{"ウィンドウ " + record->label + " は閉じられています"}));
        }
        return;
    }
    if (!record->committed) {
        std::weak_ptr<detail::WindowRecord> weak = record;
        record->waiting_scripts.push_back(
            [weak, script = std::move(script), done = std::move(done)]() mutable {
                if (auto again = weak.lock()) {
                    evaluate_in_page(again, std::move(script), std::move(done));
                }
            });
        return;
    }
    auto* request = new EvalRequest{std::move(done)};
    webkit_web_view_evaluate_javascript(record->view.get(), script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_evaluated, request);
}

}  // namespace vellumtrack::desktop::gtk
