#include "options.hpp"

#include <cmath>
#include <cstdlib>

namespace sim {
namespace {

ChatterKind parse_chatter_kind(const std::string& kind)
{
    if (kind == "nmea")
        return ChatterKind::nmea;
    if (kind == "at")
        return ChatterKind::at;
    if (kind == "esp")
        return ChatterKind::esp;
    if (kind == "modbus")
        return ChatterKind::modbus;
    if (kind == "text")
        return ChatterKind::text;
    if (kind == "binary")
        return ChatterKind::binary;
    throw UsageError("unknown chatter kind '" + kind + "' (nmea, at, esp, modbus, text, binary)");
}

GatewayKind parse_gateway_kind(const std::string& kind)
{
    if (kind == "tcp")
        return GatewayKind::tcp;
    if (kind == "rtu-over-tcp")
        return GatewayKind::rtu_over_tcp;
    throw UsageError("--gateway takes tcp or rtu-over-tcp, got '" + kind + "'");
}

// A number of requests or connections, at least 1.
unsigned long parse_count(const std::string& option, const std::string& what,
                          const std::string& text)
{
    const auto n = parse_unsigned(text, 0xFFFFFFFF, false);
    if (!n || *n == 0)
        throw UsageError(option + " needs a number of " + what + " of at least 1, got '" + text
                         + "'");
    return *n;
}

double parse_seconds(const std::string& text)
{
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 31536000)
        throw UsageError("--lifetime needs a number of seconds greater than 0, got '" + text + "'");
    return value;
}

}  // namespace

const char* gateway_kind_name(GatewayKind kind)
{
    return kind == GatewayKind::tcp ? "tcp" : "rtu-over-tcp";
}

Options parse_options(const std::vector<std::string>& args)
{
    Options options;
    bool only_slaves = false;
    bool echo_gap_given = false;
    bool listen_given = false;
    bool absent_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_slaves || arg.empty() || arg[0] != '-') {
            options.slaves.push_back(parse_slave(arg));
            continue;
        }
        if (arg == "--") {
            only_slaves = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            return options;
        }

        std::string name = arg;
        std::optional<std::string> inline_value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        const auto value = [&]() -> std::string {
            if (inline_value)
                return *inline_value;
            if (i + 1 >= args.size())
                throw UsageError(name + " needs a value");
            return args[++i];
        };
        const auto no_value = [&] {
            if (inline_value)
                throw UsageError(name + " takes no value");
        };

        if (name == "--link") {
            options.link = value();
            if (options.link.empty())
                throw UsageError("--link needs a path");
        } else if (name == "--log") {
            options.log = value();
        } else if (name == "--pid-file") {
            options.pid_file = value();
        } else if (name == "--background") {
            no_value();
            options.background = true;
        } else if (name == "--echo") {
            no_value();
            options.echo = true;
        } else if (name == "--echo-split") {
            const std::string text = value();
            const auto n = parse_unsigned(text, 7, false);
            if (!n || *n == 0)
                throw UsageError("--echo-split needs a number of bytes from 1 to 7, got '" + text + "'");
            options.echo_split = *n;
            options.echo = true;
        } else if (name == "--echo-gap") {
            const std::string text = value();
            const auto ms = parse_unsigned(text, 1000, false);
            if (!ms)
                throw UsageError("--echo-gap needs a number of milliseconds from 0 to 1000, got '" + text +
                                 "'");
            options.echo_gap_ms = *ms;
            echo_gap_given = true;
        } else if (name == "--lifetime") {
            options.lifetime_s = parse_seconds(value());
        } else if (name == "--hangup-after") {
            options.hangup_after = parse_count(name, "requests", value());
        } else if (name == "--gateway") {
            options.gateway = parse_gateway_kind(value());
        } else if (name == "--listen") {
            options.listen = parse_listen_address(value());
            listen_given = true;
        } else if (name == "--absent") {
            const std::string text = value();
            const auto colon = text.find(':');
            std::optional<std::uint32_t> ms = 0;
            if (colon != std::string::npos)
                ms = parse_unsigned(std::string_view(text).substr(colon + 1), 3600000, false);
            const std::string kind = text.substr(0, colon);
            if (!ms || (kind != "exception" && (kind != "silent" || colon != std::string::npos)))
                throw UsageError("--absent takes exception, exception:MS (MS 0 to 3600000) or "
                                 "silent, got '" + text + "'");
            options.absent_silent = kind == "silent";
            options.absent_delay_ms = *ms;
            absent_given = true;
        } else if (name == "--close-after") {
            options.close_after = parse_count(name, "requests", value());
        } else if (name == "--accept-limit") {
            options.accept_limit = parse_count(name, "connections", value());
        } else if (name == "--stop-reading-after") {
            options.stop_reading_after = parse_count(name, "requests", value());
        } else if (name == "--chatter") {
            const std::string text = value();
            const auto colon = text.find(':');
            options.chatter = parse_chatter_kind(text.substr(0, colon));
            if (colon != std::string::npos) {
                const auto period = parse_unsigned(std::string_view(text).substr(colon + 1), 3600000, false);
                if (!period)
                    throw UsageError("--chatter period must be a number of milliseconds, got '" +
                                     text.substr(colon + 1) + "'");
                options.chatter_period_ms = *period;
            }
        } else if (name == "--noise") {
            const std::string mode = value();
            if (mode == "between")
                options.noise = NoiseMode::between;
            else if (mode == "during")
                options.noise = NoiseMode::during;
            else
                throw UsageError("--noise takes 'between' or 'during', got '" + mode + "'");
        } else if (name == "--seed") {
            const std::string text = value();
            const auto seed = parse_unsigned(text, 0xFFFFFFFF, true);
            if (!seed)
                throw UsageError("--seed needs a number, got '" + text + "'");
            options.seed = *seed;
        } else {
            throw UsageError("unknown option '" + name + "'");
        }
    }

    if (options.gateway) {
        const auto pty_only = [&](bool given, const char* option) {
            if (given)
                throw UsageError(std::string(option)
                                 + " is for the pseudo-terminal, not for --gateway");
        };
        pty_only(!options.link.empty(), "--link");
        pty_only(options.chatter.has_value(), "--chatter");
        pty_only(options.noise != NoiseMode::none, "--noise");
        pty_only(options.hangup_after.has_value(), "--hangup-after");
        if (!listen_given)
            throw UsageError("--gateway needs --listen HOST:PORT");
        if (options.gateway == GatewayKind::tcp && options.echo)
            throw UsageError("--echo and --echo-split go with a serial line: the "
                             "pseudo-terminal or --gateway rtu-over-tcp");
        if (options.gateway != GatewayKind::tcp && absent_given)
            throw UsageError("--absent goes with --gateway tcp");
    } else {
        if (options.link.empty())
            throw UsageError("--link PATH is required, or --gateway KIND with --listen HOST:PORT");
        const auto gateway_only = [&](bool given, const char* option) {
            if (given)
                throw UsageError(std::string(option) + " goes with --gateway");
        };
        gateway_only(listen_given, "--listen");
        gateway_only(absent_given, "--absent");
        gateway_only(options.close_after.has_value(), "--close-after");
        gateway_only(options.accept_limit.has_value(), "--accept-limit");
        gateway_only(options.stop_reading_after.has_value(), "--stop-reading-after");
    }
    if (echo_gap_given && !options.echo_split)
        throw UsageError("--echo-gap goes with --echo-split");
    for (std::size_t i = 0; i < options.slaves.size(); ++i)
        for (std::size_t k = 0; k < i; ++k)
            if (options.slaves[i].address == options.slaves[k].address)
                throw UsageError("address " + std::to_string(options.slaves[i].address) + " is given twice");
    return options;
}

}  // namespace sim
