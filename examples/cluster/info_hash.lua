-- The HAProxy converter that turns a request's query string into the bytes vossad itself takes as the
-- info hash, so the balancer's consistent hash sees one key per torrent whatever escaping a client
-- chose. It follows the tracker's own query reading: pairs split at "&", names compared exactly, the
-- last "info_hash" wins, "%" with up to two hexadecimal characters gives one byte, "+" stays "+".
-- Loaded with `lua-load`; used as `balance hash query,lua.vossa_info_hash`.

local function hex_digit(byte)
    if byte >= 48 and byte <= 57 then return byte - 48 end    -- 0-9
    if byte >= 97 and byte <= 102 then return byte - 87 end   -- a-f
    if byte >= 65 and byte <= 70 then return byte - 55 end    -- A-F
    return nil
end

-- Percent-decoding as the tracker does it: the hexadecimal number read from the (at most) two
-- characters after "%" up to the first other character, so "%4g" is 0x04 and "%zz" or a final "%"
-- is 0x00. Binary-safe: Lua strings carry zero bytes.
local function decode(value)
    local parts = {}
    local position = 1
    local size = #value
    while position <= size do
        local percent = string.find(value, "%", position, true)
        if percent == nil then
            parts[#parts + 1] = string.sub(value, position)
            break
        end
        parts[#parts + 1] = string.sub(value, position, percent - 1)
        local stop = math.min(percent + 2, size)
        local number = 0
        for i = percent + 1, stop do
            local digit = hex_digit(string.byte(value, i))
            if digit == nil then break end
            number = number * 16 + digit
        end
        parts[#parts + 1] = string.char(number & 0xff)
        position = stop + 1
    end
    return table.concat(parts)
end

-- The raw value of the last "info_hash" pair, or nil when there is none or the tracker would refuse
-- the query (a pair without "="). Without a key HAProxy picks an instance by round robin, which is
-- right for every request that is not about one torrent.
local function raw_info_hash(query)
    local found = nil
    local rest = query
    while true do
        local equals = string.find(rest, "=", 1, true)
        if equals == nil then return nil end
        local stop = string.find(rest, "&", 1, true)
        local last = stop == nil
        if last then stop = #rest + 1 end
        if stop > equals and string.sub(rest, 1, equals - 1) == "info_hash" then
            found = string.sub(rest, equals + 1, stop - 1)
        end
        if last then return found end
        rest = string.sub(rest, stop + 1)
    end
end

core.register_converters("vossa_info_hash", function(query)
    local raw = raw_info_hash(query)
    if raw == nil then return nil end
    return decode(raw)
end)
