-- Wireshark dissector for the boardlink test boards' TCP protocol.
--
--   tshark -X lua_script:tools/wireshark/boardlink.lua -r capture.pcapng
--
-- or copy this file into Wireshark's personal Lua plugins folder. The page
-- docs/wireshark.md lists its preference and its fields.
--
-- The client sends command frames of exactly 256 bytes, back to back; the
-- board answers each with a reply of no fixed length. Replies carry no
-- framing, so a reply is paired with its request by order alone: everything
-- the board sends after request k and before request k+1 is request k's
-- reply, which is also what the library takes as that command's reply.

local frame_size = 256
-- The library reads at most this much of a reply; more is not kept here.
local reply_kept = 1024
-- Bytes shown in the Info column, as boardsim's trace shows them.
local bytes_shown = 16

local boardlink = Proto("boardlink", "boardlink test board protocol")

-- The library's register map (src/registers/register_map.h); a test checks
-- that the two agree.
local register_names = {
    [2] = "Port",
    [3] = "EthIP_MSB",
    [4] = "EthIP_LSB",
    [5] = "EthIPMask_MSB",
    [6] = "EthIPMask_LSB",
    [7] = "EthIPGateway_MSB",
    [8] = "EthIPGateway_LSB",
    [10] = "EEPROM_Address",
    [11] = "EEPROM_Data",
    [16] = "Temperature",
    [36] = "Current_sens",
    [37] = "Current_sens_VCCTX",
    [38] = "Current_sens_VCCRX",
    [39] = "VCC",
    [40] = "VCCTX",
    [41] = "VCCRX",
    [53] = "Module_VCC",
    [57] = "VCC_noise_amplitude",
    [58] = "VCC_noise_frequency_MSB",
    [59] = "VCC_noise_frequency_LSB",
    [64] = "VCC1",
    [65] = "Current_sens_VCC1",
}

local register_command = 0xF0
local i2c_command = 0xF1

local fields = {
    request = ProtoField.uint32("boardlink.request", "Request", base.DEC, nil, nil,
        "Number of this request within its connection, from 1"),
    reply_in = ProtoField.framenum("boardlink.reply_in", "Reply in", base.NONE, frametype.RESPONSE),
    reply = ProtoField.uint32("boardlink.reply", "Reply to request", base.DEC, nil, nil,
        "Number of the request that this reply answers"),
    request_in = ProtoField.framenum("boardlink.request_in", "Request in", base.NONE, frametype.REQUEST),
    reply_offset = ProtoField.uint32("boardlink.reply.offset", "Offset in the reply", base.DEC, nil, nil,
        "Where this segment's bytes start within the reply"),
    reply_length = ProtoField.uint32("boardlink.reply.length", "Reply length so far", base.DEC, nil, nil,
        "Bytes of the reply up to the end of this segment"),
    reply_bytes = ProtoField.bytes("boardlink.reply.bytes", "Reply bytes", base.SPACE),

    command = ProtoField.uint8("boardlink.command", "Command", base.HEX,
        { [register_command] = "register access", [i2c_command] = "I2C transfer" }),

    address = ProtoField.uint16("boardlink.address", "Register address word", base.HEX),
    direction = ProtoField.uint16("boardlink.direction", "Direction", base.DEC, { [0] = "read", [1] = "write" },
        nil, "Bit 15 of the register address word"),
    bank = ProtoField.uint16("boardlink.bank", "Bank", base.DEC, nil, nil, "Bits 11 to 14 of the register address word"),
    register = ProtoField.uint16("boardlink.register", "Register", base.DEC, nil, nil,
        "Bits 0 to 10 of the register address word"),
    register_name = ProtoField.string("boardlink.register_name", "Register name"),
    value = ProtoField.uint16("boardlink.value", "Value", base.DEC_HEX, nil, nil,
        "The value a write sends, or the value in reply bytes 1 and 2"),

    i2c_marker = ProtoField.uint8("boardlink.i2c.marker", "Marker", base.DEC, nil, nil, "Always 7"),
    i2c_direction = ProtoField.uint8("boardlink.i2c.direction", "I2C direction", base.DEC,
        { [0] = "write", [1] = "read" }),
    i2c_count = ProtoField.uint8("boardlink.i2c.count", "Count", base.DEC, nil, nil,
        "Data bytes in a write packet, or bytes to read"),
    i2c_offset = ProtoField.uint8("boardlink.i2c.offset", "Offset", base.HEX),
    i2c_first = ProtoField.uint8("boardlink.i2c.first", "First-packet flag", base.HEX),
    i2c_last = ProtoField.uint8("boardlink.i2c.last", "Last-packet flag", base.HEX),
    i2c_count_again = ProtoField.uint8("boardlink.i2c.count_again", "Count again", base.DEC),
    i2c_device = ProtoField.uint8("boardlink.i2c.device", "Device address", base.HEX, nil, nil,
        "8-bit bus address"),
    i2c_data = ProtoField.bytes("boardlink.i2c.data", "Data", base.SPACE),
    i2c_status = ProtoField.uint8("boardlink.i2c.status", "Write status", base.HEX,
        { [0x00] = "device answered", [0xFF] = "no device at the address" }),
}

local experts = {
    unanswered = ProtoExpert.new("boardlink.unanswered", "Sent before the previous request had a reply",
        expert.group.SEQUENCE, expert.severity.WARN),
    unpaired = ProtoExpert.new("boardlink.unpaired", "Board bytes before any request of the capture",
        expert.group.SEQUENCE, expert.severity.NOTE),
}

local field_list, expert_list = {}, {}
for _, field in pairs(fields) do field_list[#field_list + 1] = field end
for _, e in pairs(experts) do expert_list[#expert_list + 1] = e end
boardlink.fields = field_list
boardlink.experts = expert_list

boardlink.prefs.ports = Pref.range("Board ports", "20001-21024",
    "TCP ports that boards listen on (boardsim --port 20001 gives boards 20001 on)", 65535)

local function hex_bytes(bytes, first, count)
    local shown = {}
    for i = first, first + math.min(count, bytes_shown) - 1 do
        shown[#shown + 1] = string.format("%02x", bytes:get_index(i))
    end
    local text = table.concat(shown, " ")
    if count > bytes_shown then text = text .. " ..." end
    return text
end

-- Each command reads its request's bytes into plain values (kept to decode
-- the reply later), describes them as boardsim's trace does, lists its
-- fields, and decodes its reply.
--
-- A field entry: the field, where it lies in the frame, the parsed value it
-- shows (left out when that value is absent; no value: the bytes
-- themselves), and echo when a reply repeats it, so that a reply's row names
-- what it answers.

local function parse_register(bytes)
    local word = bytes:get_index(4) + bytes:get_index(5) * 256
    local request = {
        direction = math.floor(word / 0x8000),
        bank = math.floor(word / 0x800) % 16,
        register = word % 0x800,
    }
    request.name = register_names[request.register]
    -- A read leaves bytes 6 and 7 as earlier commands left them: not a value.
    if request.direction == 1 then request.value = bytes:get_index(6) + bytes:get_index(7) * 256 end
    return request
end

local function describe_register(request)
    local text = string.format("register %s bank %d reg %d", request.direction == 1 and "write" or "read",
        request.bank, request.register)
    if request.name then text = text .. " (" .. request.name .. ")" end
    if request.value then text = text .. string.format(" value %d (0x%04x)", request.value, request.value) end
    return text
end

-- Reads and writes alike: the value is reply bytes 1 and 2, low byte first.
local function register_reply(tree, _, reply)
    if reply:len() < 3 then return nil end
    local value = reply(1, 2):le_uint()
    tree:add_le(fields.value, reply(1, 2))
    return string.format("value %d (0x%04x)", value, value)
end

local function parse_i2c(bytes)
    local request = {
        direction = bytes:get_index(2),
        count = bytes:get_index(3),
        offset = bytes:get_index(4),
        first = bytes:get_index(5),
        last = bytes:get_index(6),
        device = bytes:get_index(8),
    }
    -- Only a write packet carries data; the frame has room for 247 bytes of it.
    if request.direction == 0 then request.data_count = math.min(request.count, frame_size - 9) end
    return request
end

local function describe_i2c(request, bytes)
    local direction = ({ [0] = "write", [1] = "read" })[request.direction] or "with bad direction"
    local text = string.format("i2c %s device 0x%02x offset 0x%02x count %d first 0x%02x last 0x%02x", direction,
        request.device, request.offset, request.count, request.first, request.last)
    if request.data_count then text = text .. " data " .. hex_bytes(bytes, 9, request.data_count) end
    return text
end

-- A read's data start at reply byte 0; a write packet's reply is one status byte.
local function i2c_reply(tree, request, reply)
    if request.direction == 1 then
        local count = math.min(request.count, reply:len())
        if count > 0 then tree:add(fields.i2c_data, reply(0, count)) end
    elseif request.direction == 0 and reply:len() >= 1 then
        tree:add(fields.i2c_status, reply(0, 1))
        return string.format("status 0x%02x", reply(0, 1):uint())
    end
    return nil
end

local commands = {
    [register_command] = {
        parse = parse_register, describe = describe_register, reply = register_reply,
        fields = {
            { fields.address, 4, 2 },
            { fields.direction, 4, 2, value = "direction", echo = true },
            { fields.bank, 4, 2, value = "bank", echo = true },
            { fields.register, 4, 2, value = "register", echo = true },
            { fields.register_name, 4, 2, value = "name", echo = true },
            { fields.value, 6, 2, value = "value" },
        },
    },
    [i2c_command] = {
        parse = parse_i2c, describe = describe_i2c, reply = i2c_reply,
        fields = {
            { fields.i2c_marker, 1, 1 },
            { fields.i2c_direction, 2, 1, value = "direction", echo = true },
            { fields.i2c_count, 3, 1, value = "count", echo = true },
            { fields.i2c_offset, 4, 1, value = "offset", echo = true },
            { fields.i2c_first, 5, 1 },
            { fields.i2c_last, 6, 1 },
            { fields.i2c_count_again, 7, 1 },
            { fields.i2c_device, 8, 1, value = "device", echo = true },
            { fields.i2c_data, 9, length = "data_count" },
        },
    },
}

-- A request's fields from its frame, or a reply's repeats of them.
local function show_fields(tree, command, request, tvb)
    for _, entry in ipairs(command.fields) do
        local field, offset = entry[1], entry[2]
        local length = entry.length and request[entry.length] or entry[3]
        local value = entry.value and request[entry.value]
        local present = value ~= nil or not entry.value
        if not tvb then
            if entry.echo and present then tree:add(field, value):set_generated() end
        elseif present and length and length > 0 then
            if value ~= nil then tree:add_le(field, tvb(offset, length), value)
            else tree:add_le(field, tvb(offset, length)) end
        end
    end
end

-- Ports of the preference, as a list of {low, high}.
local function port_ranges(text)
    local ranges = {}
    for part in string.gmatch(text, "[^,%s]+") do
        local low, high = string.match(part, "^(%d+)-(%d+)$")
        low = tonumber(low or part)
        if low then ranges[#ranges + 1] = { low, tonumber(high) or low } end
    end
    return ranges
end

local function in_ranges(ranges, port)
    for _, range in ipairs(ranges) do
        if port >= range[1] and port <= range[2] then return true end
    end
    return false
end

-- State built on the first pass, in capture order, and read again when a
-- packet is shown later (Wireshark's packet list, tshark -2): per connection
-- the board's side, its requests and the reply being received, and per
-- frame what was decoded there. A connection is known by its two endpoints,
-- not by tcp.stream: a first pass without a protocol tree (tshark -2 with no
-- filter) extracts no fields, and reassembly depends on that pass.
local connections, frames = {}, {}

function boardlink.init()
    connections, frames = {}, {}
end

local function connection_of(pinfo)
    local source = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local destination = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    local key = source < destination and source .. " " .. destination or destination .. " " .. source
    local connection = connections[key]
    if connection then return connection end
    -- The board is the side whose port is in the preference's range; when
    -- both or neither are (Decode As, or a client port within the range), the
    -- side that receives the first bytes seen, since a board never speaks
    -- first.
    local ranges = port_ranges(boardlink.prefs.ports)
    local board_is_source = in_ranges(ranges, pinfo.src_port) and not in_ranges(ranges, pinfo.dst_port)
    connection = { board = board_is_source and source or destination, requests = {} }
    connections[key] = connection
    return connection
end

local function frame_record(pinfo)
    local record = frames[pinfo.number]
    if not record then
        record = { requests = {} }
        frames[pinfo.number] = record
    end
    return record
end

-- TCP may hand one packet over more than once (a frame completed by
-- reassembly, then the rest of the segment): a request is known again by
-- its packet and its place in the data that TCP handed over.
local function request_number(tvb, pinfo, connection)
    local record = frame_record(pinfo)
    local place = tvb:offset()
    if pinfo.visited then return record.requests[place] end
    local number = #connection.requests + 1
    local previous = connection.requests[number - 1]
    connection.requests[number] = { frame = pinfo.number, unanswered = previous ~= nil and previous.reply_in == nil }
    connection.reply = nil
    record.requests[place] = number
    return number
end

local function dissect_request(tvb, pinfo, tree, connection)
    local bytes = tvb:bytes()
    local number = request_number(tvb, pinfo, connection)
    local request = connection.requests[number]
    local command = commands[bytes:get_index(0)]
    if not pinfo.visited then
        request.command = bytes:get_index(0)
        request.decoded = command and command.parse(bytes)
        request.text = command and command.describe(request.decoded, bytes)
            or string.format("unknown command 0x%02x", request.command)
    end

    local item = tree:add(boardlink, tvb(), string.format("boardlink request %d: %s", number, request.text))
    item:add(fields.request, number):set_generated()
    if request.reply_in then item:add(fields.reply_in, request.reply_in):set_generated() end
    if request.unanswered then
        item:add_proto_expert_info(experts.unanswered,
            string.format("Sent before request %d had any reply", number - 1))
    end
    item:add(fields.command, tvb(0, 1))
    if command then show_fields(item, command, request.decoded, tvb) end
    return string.format("request %d: %s", number, request.text)
end

local function dissect_reply(tvb, pinfo, tree, connection)
    local record = frame_record(pinfo)
    if not pinfo.visited then
        local number = #connection.requests
        local reply = connection.reply
        if not reply then
            reply = { number = number, bytes = ByteArray.new(), length = 0 }
            connection.reply = reply
            if connection.requests[number] then connection.requests[number].reply_in = pinfo.number end
        end
        local offset = reply.length
        reply.length = reply.length + tvb:len()
        local room = reply_kept - reply.bytes:len()
        if room > 0 then reply.bytes:append(tvb:bytes(0, math.min(room, tvb:len()))) end
        record.reply = { number = number, offset = offset, length = reply.length,
            bytes = reply.bytes:subset(0, reply.bytes:len()) }
    end

    local reply = record.reply
    local request = connection.requests[reply.number]
    local summary = string.format("%d bytes: %s", reply.length, hex_bytes(reply.bytes, 0, reply.length))
    if not request then
        local item = tree:add(boardlink, tvb(), "boardlink reply to no request seen: " .. summary)
        item:add_proto_expert_info(experts.unpaired)
        item:add(fields.reply_bytes, tvb())
        return "reply to no request seen: " .. summary
    end

    local item = tree:add(boardlink, tvb(),
        string.format("boardlink reply to request %d: %s", reply.number, summary))
    item:add(fields.reply, reply.number):set_generated()
    item:add(fields.request_in, request.frame):set_generated()
    item:add(fields.reply_offset, reply.offset):set_generated()
    item:add(fields.reply_length, reply.length):set_generated()
    -- The reply so far, this segment and those before it, decoded as a whole.
    local whole = reply.bytes:tvb("boardlink reply")
    item:add(fields.reply_bytes, whole())
    item:add(fields.command, request.command):set_generated()
    local command = commands[request.command]
    if command then
        show_fields(item, command, request.decoded, nil)
        local taken = command.reply(item, request.decoded, whole)
        if taken then summary = summary .. ", " .. taken end
    end
    return string.format("reply to request %d: %s", reply.number, summary)
end

function boardlink.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol = "boardlink"
    local connection = connection_of(pinfo)
    if tostring(pinfo.dst) .. ":" .. pinfo.dst_port ~= connection.board then
        pinfo.cols.info = dissect_reply(tvb, pinfo, tree, connection)
        return tvb:len()
    end

    local texts, offset = {}, 0
    while offset < tvb:len() do
        local remaining = tvb:len() - offset
        if remaining < frame_size then
            -- The rest of this frame comes in later segments: TCP reassembles it.
            pinfo.desegment_offset = offset
            pinfo.desegment_len = frame_size - remaining
            break
        end
        texts[#texts + 1] = dissect_request(tvb(offset, frame_size):tvb(), pinfo, tree, connection)
        offset = offset + frame_size
    end
    if #texts > 0 then pinfo.cols.info = table.concat(texts, "; ") end
    return tvb:len()
end

-- The port range follows the preference; Decode As offers the dissector for
-- any other TCP port.
local tcp_ports = DissectorTable.get("tcp.port")
local registered_ports

local function register_ports()
    if registered_ports then tcp_ports:remove(registered_ports, boardlink) end
    registered_ports = boardlink.prefs.ports
    tcp_ports:add(registered_ports, boardlink)
end

function boardlink.prefs_changed()
    if registered_ports ~= boardlink.prefs.ports then register_ports() end
end

register_ports()
tcp_ports:add_for_decode_as(boardlink)
