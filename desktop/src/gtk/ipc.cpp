// The native half of the command channel, event delivery to pages and script evaluation.
// Every completion hops to the main thread here, once.
#include <cstdio>
#include <optional>

#include "desktop/main_thread.hpp"
#include "gtk/app_impl.hpp"
#include "json_reader.hpp"

namespace vellumtrack::desktop::gtk {
namespace {

using nlohmann::json;

// What one page-side promise needs to be finished: the reply, and the engine context that the
// message came in on. Both are main-thread objects; this record is created, used and freed on
// the main thread only.
struct PendingReply {
    PendingReply(WebKitScriptMessageReply* message_reply, JSCContext* message_context,
                 std::weak_ptr<detail::WindowRecord> message_sender, std::size_t bytes)
        : reply(webkit_script_message_reply_ref(message_reply)),
          context(gtk::GObjectPtr<JSCContext>::retain(message_context)),
          sender(std::move(message_sender)),
          message_bytes(bytes) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        VT_ASSERT_MAIN();
        webkit_script_message_reply_unref(reply);
        if (const auto record = sender.lock()) {
            record->message_bytes_in_flight -= message_bytes;
        }
    }

    WebKitScriptMessageReply* reply;
    // The reply value is built in the message's own context. A context of our own
    // (jsc_context_new) is a second engine instance in this process, and answering through one
    // corrupted the engine's heap under load.
    gtk::GObjectPtr<JSCContext> context;
    // The message counts as in flight for its window until it is answered.
    std::weak_ptr<detail::WindowRecord> sender;
    std::size_t message_bytes;
};

// Finishes one page-side promise from any thread; the engine is touched on the main thread only.
class ScriptReplySink : public detail::ReplySink {
  public:
    // `message_bytes` counts in `sender`'s messages in flight until the answer.
    ScriptReplySink(WebKitScriptMessageReply* reply, JSCValue* message,
                    const std::shared_ptr<detail::WindowRecord>& sender = nullptr,
                    std::size_t message_bytes = 0)
        : pending_(new PendingReply(reply, jsc_value_get_context(message), sender,
                                    sender ? message_bytes : 0)) {
        VT_ASSERT_MAIN();
        if (sender) {
            sender->message_bytes_in_flight += message_bytes;
        }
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

    // The message's bytes once its text is out of the engine: its length in UTF-8, which may pass
    // its length in characters, counted when it came. Main thread.
    void count_bytes(std::size_t bytes) {
        VT_ASSERT_MAIN();
        if (pending_ == nullptr || bytes <= pending_->message_bytes) {
            return;
        }
        if (const auto record = pending_->sender.lock()) {
            record->message_bytes_in_flight += bytes - pending_->message_bytes;
            pending_->message_bytes = bytes;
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
              std::string command, json args, std::shared_ptr<const ReadArguments> read_args,
              std::string url, const CommandScope* scope, std::unique_ptr<ScriptReplySink> sink) {
    VT_ASSERT_MAIN();
    Invocation call;
    call.app = app.owner;
    call.command = command;
    call.args = args.is_null() ? json::object() : std::move(args);
    call.read_args = std::move(read_args);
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

// A message up to this size is read on the main thread as it comes when none waits before it:
// reading it costs less than the hops to a pool thread and back. Larger ones are read there.
constexpr std::size_t kInPlaceMessageBytes = 64 * 1024;

// Where a message's answer goes. The reply is held through a shared cell because the task queues
// take copyable tasks only.
using SharedSink = std::shared_ptr<std::unique_ptr<ScriptReplySink>>;

void refuse(const SharedSink& sink, const std::string& text) {
    if (auto held = std::move(*sink)) {
        held->finish(false, json(text).dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

// What a message asks for once it has been read and checked against the grant table.
struct ReadCall {
    std::string command;
    json args;
    std::shared_ptr<const ReadArguments> read_args;
    const CommandScope* scope = nullptr;
};

std::optional<std::string> string_member(const std::vector<core::JsonMemberText>& members,
                                         std::string_view key) {
    const auto text = core::member_text(members, key);
    if (!text || !text->starts_with('"')) {
        return std::nullopt;
    }
    json value = json::parse(*text, nullptr, false);
    return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

// Reads one message and checks it against the grant table; the error is the page's refusal.
// Nothing of the arguments is kept before the call is known to be permitted, and they are read
// by the application's reader when it knows the command. Any thread: it touches neither the
// window nor the engine.
core::Result<ReadCall, std::string> read_call(const GrantTable& grants,
                                              const ArgumentsReader& read_arguments,
                                              const std::string& label,
                                              const std::string& committed_url,
                                              std::string_view text) {
    // Whatever reads the arguments later converts them recursively: a message nested deeper
    // than any answer we accept is refused before any of it is kept.
    if (auto checked = core::check_json(text, core::kMaxPageJsonDepth); !checked) {
        return core::err(checked.error().too_deep_at
                             ? "invalid command message: nesting deeper than " +
                                   std::to_string(core::kMaxPageJsonDepth) + " levels"
                             : std::string("invalid command message"));
    }
    const auto members = core::object_member_texts(text);
    if (!members) {
        return core::err(std::string("invalid command message"));
    }
    auto command = string_member(*members, "cmd");
    // The page whose document was shown when the message came decides, not the address a
    // navigation is on its way to; the URL the page itself saw must pass too, so a message sent
    // just before a navigation cannot borrow the next page's rights.
    const auto href = string_member(*members, "href");
    if (!command || !href) {
        return core::err(std::string("invalid command message"));
    }
    // Only the link handler's own messages say so; the page's requests are relayed without it.
    const bool link_click = core::member_text(*members, "link") == std::string_view("true");
    auto grant = grants.check(*command, Caller{label, committed_url, link_click});
    if (!grant || !grants.check(*command, Caller{label, *href, link_click})) {
        return core::err(not_allowed_text(*command));
    }
    const std::string_view args_text = core::member_text(*members, "args").value_or("{}");
    ReadCall call{std::move(*command), json::object(), nullptr, grant->scope};
    if (read_arguments) {
        auto read = read_arguments(call.command, args_text);
        if (!read) {
            return core::err(std::move(read).error());
        }
        call.read_args = std::move(read).value();
        if (call.read_args) {
            return call;
        }
    }
    auto args = core::read_json(args_text, core::kMaxPageJsonDepth);
    if (!args) {
        return core::err(std::string("invalid command message"));
    }
    call.args = std::move(args).value();
    return call;
}

// Hands a read message to its handler, or its refusal to the page. Main thread.
void deliver(App::Impl& app, const std::shared_ptr<detail::WindowRecord>& record,
             core::Result<ReadCall, std::string> call, std::string url, SharedSink sink) {
    VT_ASSERT_MAIN();
    if (!call) {
        refuse(sink, call.error());
        return;
    }
    if (record->destroyed || !*sink) {
        return;
    }
    dispatch(app, record, std::move(call->command), std::move(call->args),
             std::move(call->read_args), std::move(url), call->scope, std::move(*sink));
}

// A message that waits to be read off the main thread, with what the main thread knew of it
// when it came: the sender and the page it showed then.
struct WaitingMessage {
    std::weak_ptr<detail::WindowRecord> record;
    std::string label;
    std::string committed_url;
    std::string text;
    SharedSink sink;
};

// Reads a waiting message on the reader's thread; the main thread then releases its bytes and
// delivers it, in the order the messages came.
void read_waiting(App::Impl& app, WaitingMessage message) {
    auto call = read_call(app.options.grants, app.options.read_arguments, message.label,
                          message.committed_url, message.text);
    message.text = std::string();
    post_to_main([&app, call = std::make_shared<decltype(call)>(std::move(call)),
                  record = std::move(message.record), url = std::move(message.committed_url),
                  sink = std::move(message.sink)]() mutable {
        --app.messages_off_main;
        auto alive = record.lock();
        if (!alive) {
            return;
        }
        deliver(app, alive, std::move(*call), std::move(url), std::move(sink));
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

// The message's length in characters, asked without copying its text.
double message_length(JSCValue* message) {
    JSCValue* length = jsc_value_object_get_property(message, "length");
    const double characters =
        length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
    if (length != nullptr) {
        g_object_unref(length);
    }
    return characters;
}

std::string message_text(JSCValue* message) {
    char* text = jsc_value_to_string(message);
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}

// The text of the characters [start, end) of a string value, or nothing.
std::optional<std::string> slice_text(JSCValue* message, std::size_t start, std::size_t end) {
    JSCValue* slice =
        jsc_value_object_invoke_method(message, "slice", G_TYPE_INT, static_cast<int>(start),
                                       G_TYPE_INT, static_cast<int>(end), G_TYPE_NONE);
    if (slice == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (jsc_value_is_string(slice)) {
        text = message_text(slice);
    }
    g_object_unref(slice);
    return text;
}

// Whether the character at `at` is the first half of a surrogate pair, which a slice must not
// leave without its second.
bool high_surrogate_at(JSCValue* message, std::size_t at) {
    JSCValue* code = jsc_value_object_invoke_method(message, "charCodeAt", G_TYPE_INT,
                                                    static_cast<int>(at), G_TYPE_NONE);
    if (code == nullptr) {
        return false;
    }
    const double unit = jsc_value_is_number(code) ? jsc_value_to_double(code) : 0;
    g_object_unref(code);
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// The command a message names, read from its head alone: the isolated script writes the name
// first, as {"cmd":"<name>",… . Nothing when the head does not read so.
std::optional<std::string> command_at_head(JSCValue* message) {
    constexpr int kHeadCharacters = 1024;
    JSCValue* head = jsc_value_object_invoke_method(message, "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                                    kHeadCharacters, G_TYPE_NONE);
    if (head == nullptr) {
        return std::nullopt;
    }
    const std::string text = jsc_value_is_string(head) ? message_text(head) : std::string();
    g_object_unref(head);
    constexpr std::string_view kOpening = R"({"cmd":")";
    if (!text.starts_with(kOpening)) {
        return std::nullopt;
    }
    for (std::size_t at = kOpening.size(); at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            // The name's string literal, its quotes included.
            const std::size_t opening_quote = kOpening.size() - 1;
            json name =
                json::parse(std::string_view(text).substr(opening_quote, at + 1 - opening_quote),
                            nullptr, false);
            return name.is_string() ? std::optional(name.get<std::string>()) : std::nullopt;
        }
    }
    return std::nullopt;
}

// Taking a long message's text out of the engine at once held the main loop up for about 90 ms
// per 16 MiB; a slice of this many characters takes a few.
constexpr std::size_t kCopySliceCharacters = 1024 * 1024;

void drop_too_long(const std::string& label) {
    // Nothing is answered: a page that sends this much is not one of ours at work.
    std::fprintf(stderr, "[desktop] a message from window %s was refused: longer than %zu bytes\n",
                 label.c_str(), kMaxPageMessageBytes);
}

}  // namespace

// A large message while its text is copied out of the engine: it counts in its window's messages
// in flight by its length in characters, and by its bytes once they are known. Main thread.
struct IncomingMessage {
    std::weak_ptr<detail::WindowRecord> record;
    std::string label;
    std::string committed_url;
    gtk::GObjectPtr<JSCValue> message;
    std::size_t characters = 0;
    std::size_t copied = 0;
    std::string text;
    std::shared_ptr<std::unique_ptr<ScriptReplySink>> sink;
};

namespace {

// Copies one slice of the first incoming message; a copied message goes to the reader.
void copy_incoming(App::Impl& app) {
    VT_ASSERT_MAIN();
    if (app.incoming.empty()) {
        return;
    }
    const std::shared_ptr<IncomingMessage> head = app.incoming.front();
    const auto record = head->record.lock();
    bool done = record == nullptr || record->destroyed;
    if (!done && head->copied < head->characters) {
        std::size_t end = std::min(head->characters, head->copied + kCopySliceCharacters);
        if (end < head->characters && high_surrogate_at(head->message.get(), end - 1)) {
            --end;
        }
        auto slice = slice_text(head->message.get(), head->copied, end);
        if (!slice) {
            refuse(head->sink, "invalid command message");
            done = true;
        } else {
            head->text += *slice;
            head->copied = end;
        }
    }
    if (!done && head->copied >= head->characters) {
        done = true;
        head->message = {};
        (*head->sink)->count_bytes(head->text.size());
        if (head->text.size() > kMaxPageMessageBytes) {
            drop_too_long(head->label);
            head->sink->reset();
        } else if (record->message_bytes_in_flight > kMaxInFlightMessageBytes) {
            refuse(head->sink, in_flight_refusal_text());
        } else {
            ++app.messages_off_main;
            WaitingMessage waiting{head->record, head->label, head->committed_url,
                                   std::move(head->text), head->sink};
            read_in_order(app, [&app, waiting = std::move(waiting)]() mutable {
                read_waiting(app, std::move(waiting));
            });
        }
    }
    if (done) {
        app.incoming.pop_front();
    }
    if (!app.incoming.empty()) {
        post_to_main([&app] { copy_incoming(app); });
    }
}

}  // namespace

void on_script_message(App::Impl& app, const std::shared_ptr<detail::WindowRecord>& record,
                       JSCValue* message, WebKitScriptMessageReply* reply) {
    VT_ASSERT_MAIN();
    if (!jsc_value_is_string(message)) {
        reply_now(reply, message, false, "invalid command message");
        return;
    }
    // A window and page that may call nothing have nothing of theirs read, whatever its size.
    if (!app.options.grants.grants_anything(record->label, record->committed_url)) {
        const std::optional<std::string> command = command_at_head(message);
        reply_now(reply, message, false,
                  command ? not_allowed_text(*command) : "invalid command message");
        return;
    }
    // No character takes less than a byte, so a far longer text is never copied.
    const double length = message_length(message);
    if (length > static_cast<double>(kMaxPageMessageBytes)) {
        drop_too_long(record->label);
        return;
    }
    const auto characters = static_cast<std::size_t>(length);
    // What is in flight is memory held for the page until its answer: past the bound, the page
    // hears so. Its own script has already refused what it could see would pass it. The bytes
    // are counted again once the text is out of the engine.
    if (record->message_bytes_in_flight + characters > kMaxInFlightMessageBytes) {
        reply_now(reply, message, false, in_flight_refusal_text());
        return;
    }
    auto sink = std::make_shared<std::unique_ptr<ScriptReplySink>>(
        std::make_unique<ScriptReplySink>(reply, message, record, characters));
    if (characters <= kInPlaceMessageBytes && app.messages_off_main == 0 && app.incoming.empty()) {
        std::string text = message_text(message);
        if (text.size() > kMaxPageMessageBytes) {
            drop_too_long(record->label);
            return;
        }
        (*sink)->count_bytes(text.size());
        auto call = read_call(app.options.grants, app.options.read_arguments, record->label,
                              record->committed_url, text);
        deliver(app, record, std::move(call), record->committed_url, std::move(sink));
        return;
    }
    auto incoming = std::make_shared<IncomingMessage>();
    incoming->record = record;
    incoming->label = record->label;
    incoming->committed_url = record->committed_url;
    incoming->message = gtk::GObjectPtr<JSCValue>::retain(message);
    incoming->characters = characters;
    incoming->sink = std::move(sink);
    app.incoming.push_back(std::move(incoming));
    if (app.incoming.size() == 1) {
        copy_incoming(app);
    }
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
