-- Wireshark dissector for tavod's flight-recorder dumps (SIGUSR2, "tavod-N.pcapng").
-- Each packet is one record in the exported-PDU encapsulation naming "tavod": a record
-- header (what, which direction, port or client connection with its credentials), then the
-- frame's first bytes: on a client socket the socket header, the client message header and
-- the command or reply block; on a port the TAVO frame header, and for the control service
-- the control header and its TLV items. A malformed frame is marked with expert info; the
-- dissector itself never stops on one.
--
-- Load with `tshark -X lua_script:tavod.lua` or copy into the personal plugin folder.

local tavod = Proto("tavod", "tavod flight recorder")

local KIND_CLIENT, KIND_PORT, KIND_EVENT = 1, 2, 3
local DIR_IN, DIR_OUT = 1, 2
local REC_HDR = 36
local SOCK_HDR, MSG_HDR, CTL_HDR, FRAME_HDR = 8, 32, 6, 6
local FLAG_CUT, FLAG_CONT, FLAG_PARTIAL = 0x01, 0x02, 0x04

local kinds = { [1] = "client frame", [2] = "port frame", [3] = "event" }
local dirs = { [1] = "to tavod", [2] = "from tavod" }
local listeners = { [0] = "radio", [1] = "audio", [2] = "bluetooth", [3] = "gps", [255] = "none" }
local events = {
  [1] = "modem reset detected", [2] = "modem out of reset", [3] = "client accepted",
  [4] = "client deleted", [5] = "request timed out", [6] = "frame dropped",
  [7] = "proxy connection closed", [8] = "records lost by the capture",
}
local drops = { [1] = "no I/F byte 0x01", [2] = "frame cut", [3] = "unknown service",
  [4] = "no owner of the client id", [5] = "client frame too long",
  [6] = "client frame names another connection's id" }
local msg_ids = {
  [0] = "service message", [1] = "get client id", [2] = "release client id",
  [3] = "set data format", [4] = "register client", [5] = "unregister client",
  [6] = "register power-save mode", [7] = "config power save", [8] = "set power-save mode",
  [9] = "get power-save mode", [10] = "get version info", [11] = "raw control request",
  [12] = "power-save mode indication", [13] = "SYNC indication", [14] = "modem reset indication",
  [15] = "modem out of reset indication",
}
local ctl_msg_ids = {
  [0x21] = "GET_VERSION_INFO", [0x22] = "GET_CLIENT_ID", [0x23] = "RELEASE_CLIENT_ID",
  [0x26] = "SET_DATA_FORMAT", [0x27] = "SYNC", [0x28] = "REG_PWR_SAVE_MODE",
  [0x29] = "CONFIG_PWR_SAVE", [0x2A] = "SET_PWR_SAVE_MODE", [0x2B] = "GET_PWR_SAVE_MODE",
}
local ctl_flags = { [0] = "request", [1] = "response", [2] = "indication" }

local f = tavod.fields
f.kind = ProtoField.uint8("tavod.kind", "Record", base.DEC, kinds)
f.dir = ProtoField.uint8("tavod.dir", "Direction", base.DEC, dirs)
f.flags = ProtoField.uint8("tavod.flags", "Flags", base.HEX)
f.listener = ProtoField.uint8("tavod.listener", "Listener", base.DEC, listeners)
f.conn_id = ProtoField.uint16("tavod.conn_id", "conn_id", base.DEC)
f.event = ProtoField.uint16("tavod.event", "Event", base.DEC, events)
f.fd = ProtoField.int32("tavod.fd", "Client descriptor", base.DEC)
f.rec_client = ProtoField.int32("tavod.rec_client_id", "tavo_client_id", base.DEC)
f.pid = ProtoField.int32("tavod.pid", "pid", base.DEC)
f.uid = ProtoField.uint32("tavod.uid", "uid", base.DEC)
f.wire_len = ProtoField.uint32("tavod.wire_len", "Frame length", base.DEC)
f.arg = ProtoField.uint32("tavod.arg", "Event argument", base.DEC)
f.drop = ProtoField.uint32("tavod.drop", "Drop reason", base.DEC, drops)
f.txn_timed_out = ProtoField.uint32("tavod.timed_out_txn", "Timed-out txn_id", base.DEC)
f.not_kept = ProtoField.uint32("tavod.not_kept", "Bytes not recorded", base.DEC)

f.msg_len = ProtoField.int32("tavod.sock.msg_len", "msg_len", base.DEC)
f.sock_client = ProtoField.int32("tavod.sock.tavo_client_id", "tavo_client_id", base.DEC)

f.msg_id = ProtoField.uint32("tavod.msg.msg_id", "msg_id", base.DEC, msg_ids)
f.msg_client = ProtoField.int32("tavod.msg.tavo_client_id", "tavo_client_id", base.DEC)
f.clnt_txn = ProtoField.uint32("tavod.msg.clnt_txn", "clnt_txn", base.DEC)
f.result_code = ProtoField.int32("tavod.msg.result_code", "result_code", base.DEC)
f.tav_err_code = ProtoField.int32("tavod.msg.tav_err_code", "tav_err_code", base.DEC)
f.msg_conn_id = ProtoField.uint32("tavod.msg.conn_id", "conn_id", base.DEC)
f.service_id = ProtoField.uint32("tavod.msg.service_id", "service_id", base.DEC)
f.msg_svc_client = ProtoField.uint8("tavod.msg.client_id", "client_id", base.DEC)
f.msg_ctl_flags = ProtoField.uint8("tavod.msg.control_flags", "control_flags", base.HEX)
f.payload = ProtoField.bytes("tavod.payload", "Payload")
f.payload_len = ProtoField.uint32("tavod.payload_len", "Payload length", base.DEC)

f.blk_client = ProtoField.uint32("tavod.blk.tavo_client_id", "tavo_client_id", base.DEC)
f.blk_raw_ind = ProtoField.uint32("tavod.blk.raw_ind_enabled", "raw_ind_enabled", base.DEC)
f.blk_service = ProtoField.uint32("tavod.blk.service_id", "service_id", base.DEC)
f.blk_svc_client = ProtoField.uint8("tavod.blk.client_id", "client_id", base.DEC)
f.blk_qos = ProtoField.uint32("tavod.blk.qos_header_state", "QoS header state", base.DEC)
f.blk_link = ProtoField.uint16("tavod.blk.link_protocol", "link protocol", base.DEC)
f.blk_word0 = ProtoField.uint32("tavod.blk.word0", "word 0", base.HEX)
f.blk_word1 = ProtoField.uint32("tavod.blk.word1", "word 1", base.HEX)
f.blk_byte4 = ProtoField.uint8("tavod.blk.byte4", "byte 4", base.HEX)
f.blk_count = ProtoField.uint32("tavod.blk.count", "count", base.DEC)
f.blk_value = ProtoField.uint16("tavod.blk.value", "value", base.HEX)
f.blk_ver_service = ProtoField.uint8("tavod.blk.version.service_id", "service_id", base.DEC)
f.blk_ver_major = ProtoField.uint16("tavod.blk.version.major", "major", base.DEC)
f.blk_ver_minor = ProtoField.uint16("tavod.blk.version.minor", "minor", base.DEC)

f.if_type = ProtoField.uint8("tavod.tavo.if_type", "if_type", base.HEX)
f.length = ProtoField.uint16("tavod.tavo.length", "length", base.DEC)
f.control_flags = ProtoField.uint8("tavod.tavo.control_flags", "control_flags", base.HEX)
f.service_type = ProtoField.uint8("tavod.tavo.service_type", "service_type", base.DEC)
f.frame_client_id = ProtoField.uint8("tavod.tavo.client_id", "client_id", base.DEC)

f.ctl_flags = ProtoField.uint8("tavod.ctl.ctl_flags", "ctl_flags", base.DEC, ctl_flags)
f.txn_id = ProtoField.uint8("tavod.ctl.txn_id", "txn_id", base.DEC)
f.ctl_msg_id = ProtoField.uint16("tavod.ctl.msg_id", "msg_id", base.HEX, ctl_msg_ids)
f.srvc_msg_len = ProtoField.uint16("tavod.ctl.srvc_msg_len", "srvc_msg_len", base.DEC)
f.tlv_type = ProtoField.uint8("tavod.tlv.type", "type", base.HEX)
f.tlv_len = ProtoField.uint16("tavod.tlv.length", "length", base.DEC)
f.tlv_name = ProtoField.string("tavod.tlv.name", "item")
f.tlv_value = ProtoField.bytes("tavod.tlv.value", "value")
f.tlv_result = ProtoField.uint16("tavod.tlv.result", "result", base.DEC, { [0] = "success", [1] = "failure" })
f.tlv_error = ProtoField.uint16("tavod.tlv.error", "error", base.DEC)
f.malformed_why = ProtoField.string("tavod.malformed.why", "Malformed")

local ex_malformed = ProtoExpert.new("tavod.malformed", "Malformed frame", expert.group.MALFORMED,
  expert.severity.ERROR)
local ex_cut = ProtoExpert.new("tavod.not_recorded", "Payload not recorded", expert.group.SEQUENCE,
  expert.severity.NOTE)
local ex_event = ProtoExpert.new("tavod.event.note", "tavod event", expert.group.SEQUENCE,
  expert.severity.WARN)
tavod.experts = { ex_malformed, ex_cut, ex_event }

-- Adds the malformed mark with why and returns false.
local function malformed(pinfo, tree, why)
  tree:add(f.malformed_why, why)
  tree:add_proto_expert_info(ex_malformed, why)
  pinfo.cols.info:append(" [malformed: " .. why .. "]")
  return false
end

-- The name of a TLV item of control message msg_id.
local function tlv_name(msg_id, ctl_kind, t)
  if t == 0x02 then return "standard result" end
  if t == 0x01 then
    if msg_id == 0x21 then return "version list" end
    if msg_id == 0x22 and ctl_kind == 0 then return "service id" end
    if msg_id == 0x22 or msg_id == 0x23 then return "service client id" end
    if msg_id == 0x26 then return "QoS header state" end
    if msg_id == 0x29 then return "power-save configuration" end
    if msg_id == 0x28 or msg_id == 0x2A or msg_id == 0x2B then return "power-save mode" end
  end
  if t == 0x10 then
    if msg_id == 0x26 then return "link protocol" end
    if msg_id == 0x28 and ctl_kind == 2 then return "power-save indication" end
  end
  if t == 0x11 and msg_id == 0x29 then return "power-save values" end
  return "unknown"
end

local function dissect_ctl(tvb, pinfo, tree, off, len)
  local st = tree:add(tavod, tvb(off, len), "Control message")
  if len < CTL_HDR then return malformed(pinfo, st, "control message shorter than its header") end
  local kind = tvb(off, 1):uint()
  local msg_id = tvb(off + 2, 2):le_uint()
  local slen = tvb(off + 4, 2):le_uint()
  st:add(f.ctl_flags, tvb(off, 1))
  st:add(f.txn_id, tvb(off + 1, 1))
  st:add_le(f.ctl_msg_id, tvb(off + 2, 2))
  st:add_le(f.srvc_msg_len, tvb(off + 4, 2))
  pinfo.cols.info:append(string.format(" ctl %s %s txn=%d", ctl_msg_ids[msg_id] or
    string.format("0x%02X", msg_id), ctl_flags[kind] or "?", tvb(off + 1, 1):uint()))
  if slen > len - CTL_HDR then
    return malformed(pinfo, st, "srvc_msg_len beyond the frame")
  end
  local p, rest = off + CTL_HDR, slen
  while rest > 0 do
    if rest < 3 then return malformed(pinfo, st, "TLV item cut in its header") end
    local t = tvb(p, 1):uint()
    local l = tvb(p + 1, 2):le_uint()
    if l > rest - 3 then return malformed(pinfo, st, "TLV item longer than the message") end
    local it = st:add(tavod, tvb(p, 3 + l), string.format("TLV 0x%02X %s, %d bytes", t,
      tlv_name(msg_id, kind, t), l))
    it:add(f.tlv_type, tvb(p, 1))
    it:add_le(f.tlv_len, tvb(p + 1, 2))
    it:add(f.tlv_name, tlv_name(msg_id, kind, t))
    if l > 0 then
      if t == 0x02 and l >= 4 then
        it:add_le(f.tlv_result, tvb(p + 3, 2))
        it:add_le(f.tlv_error, tvb(p + 5, 2))
      else
        it:add(f.tlv_value, tvb(p + 3, l))
      end
    end
    p, rest = p + 3 + l, rest - 3 - l
  end
  return true
end

-- The command block of a request (dir in) or the reply block (dir out) of msg_id.
local function dissect_block(tvb, tree, off, len, msg_id, dir)
  if len <= 0 then return end
  local bt = tree:add(tavod, tvb(off, len), dir == DIR_IN and "Command block" or "Reply block")
  local function u32(field, at) if at + 4 <= len then bt:add_le(field, tvb(off + at, 4)) end end
  local function u16(field, at) if at + 2 <= len then bt:add_le(field, tvb(off + at, 2)) end end
  local function u8(field, at) if at + 1 <= len then bt:add(field, tvb(off + at, 1)) end end
  if dir == DIR_IN then
    if msg_id == 4 then u32(f.blk_client, 0); u32(f.blk_raw_ind, 4)
    elseif msg_id == 5 then u32(f.blk_client, 0)
    elseif msg_id == 1 then u32(f.blk_service, 0)
    elseif msg_id == 2 then u32(f.blk_service, 0); u8(f.blk_svc_client, 4)
    elseif msg_id == 3 then u32(f.blk_qos, 0); u16(f.blk_link, 4)
    elseif msg_id == 6 or msg_id == 8 then u32(f.blk_word0, 0)
    elseif msg_id == 7 then
      u32(f.blk_word0, 0); u8(f.blk_byte4, 4); u32(f.blk_count, 8)
      if len >= 12 then
        local n = tvb(off + 8, 4):le_uint()
        if n > 10 then n = 10 end
        for i = 0, n - 1 do u16(f.blk_value, 12 + 2 * i) end
      end
    end
  else
    if msg_id == 1 or msg_id == 2 then u8(f.blk_svc_client, 0); u32(f.blk_service, 4)
    elseif msg_id == 3 then u16(f.blk_link, 0)
    elseif msg_id == 9 then u32(f.blk_word0, 0)
    elseif msg_id == 12 then u32(f.blk_word0, 0); u32(f.blk_word1, 4)
    elseif msg_id == 10 then
      u32(f.blk_count, 0)
      if len >= 4 then
        local n = tvb(off, 4):le_uint()
        if n > 45 then n = 45 end
        for i = 0, n - 1 do
          local at = 4 + 6 * i
          if at + 6 > len then break end
          local e = bt:add(tavod, tvb(off + at, 6), "version entry")
          e:add(f.blk_ver_service, tvb(off + at, 1))
          e:add_le(f.blk_ver_major, tvb(off + at + 2, 2))
          e:add_le(f.blk_ver_minor, tvb(off + at + 4, 2))
        end
      end
    end
  end
end

-- kept bytes at off; wire is the frame's whole length.
local function dissect_client(tvb, pinfo, tree, off, kept, wire, dir)
  local st = tree:add(tavod, tvb(off, kept), "Client frame")
  if kept < SOCK_HDR then return malformed(pinfo, st, "shorter than the socket header") end
  st:add_le(f.msg_len, tvb(off, 4))
  st:add_le(f.sock_client, tvb(off + 4, 4))
  local msg_len = tvb(off, 4):le_int()
  if msg_len ~= wire then malformed(pinfo, st, "msg_len is not the frame's length") end
  if wire < SOCK_HDR + MSG_HDR then
    return malformed(pinfo, st, "message shorter than the client message header")
  end
  if kept < SOCK_HDR + MSG_HDR then return malformed(pinfo, st, "client header not recorded") end
  local h = off + SOCK_HDR
  local msg_id = tvb(h, 4):le_uint()
  local ht = st:add(tavod, tvb(h, MSG_HDR), "Client message header")
  ht:add_le(f.msg_id, tvb(h, 4))
  ht:add_le(f.msg_client, tvb(h + 4, 4))
  ht:add_le(f.clnt_txn, tvb(h + 8, 4))
  ht:add_le(f.result_code, tvb(h + 12, 4))
  ht:add_le(f.tav_err_code, tvb(h + 16, 4))
  ht:add_le(f.msg_conn_id, tvb(h + 20, 4))
  ht:add_le(f.service_id, tvb(h + 24, 4))
  ht:add(f.msg_svc_client, tvb(h + 28, 1))
  ht:add(f.msg_ctl_flags, tvb(h + 29, 1))
  pinfo.cols.info:append(string.format(" %s client=%d txn=%d", msg_ids[msg_id] or
    ("msg_id " .. msg_id), tvb(h + 4, 4):le_int(), tvb(h + 8, 4):le_uint()))
  if msg_id > 15 then malformed(pinfo, ht, "no such msg_id") end
  local body = wire - SOCK_HDR - MSG_HDR
  local body_kept = kept - SOCK_HDR - MSG_HDR
  st:add(f.payload_len, body)
  if msg_id == 0 then
    if body_kept > 0 then st:add(f.payload, tvb(h + MSG_HDR, body_kept)) end
  elseif msg_id == 11 and dir == DIR_IN then
    if body_kept > 0 then dissect_ctl(tvb, pinfo, st, h + MSG_HDR, body_kept) end
  else
    if msg_id <= 15 and msg_id ~= 11 and body < 808 and dir == DIR_IN and msg_id ~= 0 then
      malformed(pinfo, st, "command block shorter than 808 bytes")
    end
    dissect_block(tvb, st, h + MSG_HDR, body_kept, msg_id, dir)
  end
  return true
end

local function dissect_port(tvb, pinfo, tree, off, kept, wire, flags)
  if bit.band(flags, FLAG_CONT) ~= 0 then
    -- The proxy's stream: the rest of a frame that the last read cut.
    local text = string.format("Rest of the frame the last read cut, %d bytes", wire)
    if kept > 0 then
      tree:add(tavod, tvb(off, kept), text):add(f.payload, tvb(off, kept))
    else
      tree:add(tavod, text)
    end
    pinfo.cols.info:append(" (rest of the last read's frame)")
    return true
  end
  local st = tree:add(tavod, tvb(off, kept), "TAVO frame")
  if kept < 1 then return malformed(pinfo, st, "empty") end
  st:add(f.if_type, tvb(off, 1))
  if tvb(off, 1):uint() ~= 0x01 then return malformed(pinfo, st, "if_type is not 0x01") end
  local partial = bit.band(flags, FLAG_PARTIAL) ~= 0
  if partial and kept < FRAME_HDR then
    st:add(tavod, tvb(off, kept), "Frame goes on in the next read")
    pinfo.cols.info:append(" (goes on in the next read)")
    return true
  end
  if wire < FRAME_HDR or kept < FRAME_HDR then
    return malformed(pinfo, st, "shorter than the TAVO header")
  end
  local length = tvb(off + 1, 2):le_uint()
  st:add_le(f.length, tvb(off + 1, 2))
  st:add(f.control_flags, tvb(off + 3, 1))
  st:add(f.service_type, tvb(off + 4, 1))
  st:add(f.frame_client_id, tvb(off + 5, 1))
  local service = tvb(off + 4, 1):uint()
  pinfo.cols.info:append(string.format(" TAVO service=%d client_id=%d", service, tvb(off + 5, 1):uint()))
  if partial then
    st:add(tavod, tvb(off, kept), "Frame goes on in the next read")
    pinfo.cols.info:append(" (goes on in the next read)")
    return true
  end
  if length + 1 ~= wire then return malformed(pinfo, st, "length runs past the read") end
  if length < 5 then return malformed(pinfo, st, "length shorter than the header") end
  st:add(f.payload_len, length - 5)
  if service == 0 then
    return dissect_ctl(tvb, pinfo, st, off + FRAME_HDR, kept - FRAME_HDR)
  end
  if kept > FRAME_HDR then st:add(f.payload, tvb(off + FRAME_HDR, kept - FRAME_HDR)) end
  return true
end

function tavod.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "tavod"
  local root = tree:add(tavod, tvb(), "tavod record")
  if tvb:len() < REC_HDR then
    malformed(pinfo, root, "record header cut")
    return tvb:len()
  end
  local kind = tvb(1, 1):uint()
  local dir = tvb(2, 1):uint()
  local flags = tvb(3, 1):uint()
  local conn_id = tvb(6, 2):le_uint()
  local event = tvb(8, 2):le_uint()
  local wire = tvb(28, 4):le_uint()
  local arg = tvb(32, 4):le_uint()
  root:add(f.kind, tvb(1, 1))
  if dir ~= 0 then root:add(f.dir, tvb(2, 1)) end
  root:add(f.flags, tvb(3, 1))
  if kind == KIND_CLIENT or tvb(12, 4):le_int() >= 0 then
    root:add(f.listener, tvb(4, 1))
    root:add_le(f.fd, tvb(12, 4))
    root:add_le(f.pid, tvb(20, 4))
    root:add_le(f.uid, tvb(24, 4))
  end
  if conn_id ~= 0xFFFF then root:add_le(f.conn_id, tvb(6, 2)) end
  root:add_le(f.rec_client, tvb(16, 4))
  local kept = tvb:len() - REC_HDR
  local where = kind == KIND_PORT and string.format("port %d", conn_id) or
    string.format("fd %d", tvb(12, 4):le_int())
  pinfo.cols.info = string.format("%s %s %s", kinds[kind] or "?", dirs[dir] or "", where)
  local ok = pcall(function()
    if kind == KIND_EVENT then
      root:add_le(f.event, tvb(8, 2))
      pinfo.cols.info = "event: " .. (events[event] or ("event " .. event))
      if event == 6 and conn_id == 0xFFFF then
        -- A client's frame: its socket header is the record's bytes.
        root:add_le(f.drop, tvb(32, 4))
        root:add_le(f.wire_len, tvb(28, 4))
        pinfo.cols.info:append(string.format(" from fd %d: %s", tvb(12, 4):le_int(),
          drops[arg] or "?"))
        if kept >= SOCK_HDR then
          local st = root:add(tavod, tvb(REC_HDR, SOCK_HDR), "Socket header")
          st:add_le(f.msg_len, tvb(REC_HDR, 4))
          st:add_le(f.sock_client, tvb(REC_HDR + 4, 4))
        end
      elseif event == 6 then
        root:add_le(f.drop, tvb(32, 4))
        pinfo.cols.info:append(string.format(" on port %d: %s", conn_id, drops[arg] or "?"))
      elseif event == 8 then
        pinfo.cols.info:append(string.format(": %d", arg))
      elseif event == 5 then
        root:add_le(f.txn_timed_out, tvb(32, 4))
        pinfo.cols.info:append(string.format(" on port %d: txn=%d", conn_id, arg))
      elseif event == 1 or event == 2 or event == 7 then
        pinfo.cols.info:append(string.format(" on port %d", conn_id))
      else
        pinfo.cols.info:append(string.format(" client=%d", tvb(16, 4):le_int()))
      end
      root:add_proto_expert_info(ex_event, events[event] or "unknown event")
      return
    end
    root:add_le(f.wire_len, tvb(28, 4))
    if kept < wire then
      root:add(f.not_kept, wire - kept)
      if bit.band(flags, FLAG_CUT) ~= 0 then
        root:add_proto_expert_info(ex_cut, string.format("%d bytes of the frame not recorded",
          wire - kept))
      end
    end
    if kept <= 0 and bit.band(flags, FLAG_CONT) == 0 then
      malformed(pinfo, root, "no bytes of the frame")
    elseif kind == KIND_CLIENT then
      dissect_client(tvb, pinfo, root, REC_HDR, kept, wire, dir)
    elseif kind == KIND_PORT then
      dissect_port(tvb, pinfo, root, REC_HDR, kept, wire, flags)
    else
      malformed(pinfo, root, "unknown record kind")
    end
  end)
  if not ok then malformed(pinfo, root, "record could not be read") end
  return tvb:len()
end
