// The contract documents checked three ways:
// 1. docs/openapi/*.yaml against the OpenAPI 3.1 schema (@seriousme/openapi-schema-validator),
//    and every schema in them compiled strictly as JSON Schema 2020-12 (Ajv), with
//    every example valid against its schema;
// 2. every exchange the tests recorded (fakes/contract_record.h) against its document:
//    the bridge's requests to the fake backoffice always, the fake's replies unless a
//    test marked them as outside the contract; the local print API's replies always,
//    and its verdict on a print body against the documented body (a body the document
//    allows is never refused with 400, one it refuses is never printed);
// 3. every documented operation was seen in the records at least once.
// Usage: node validate.mjs <records folder>
import { readFileSync, readdirSync, existsSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import YAML from "yaml";
import Ajv2020 from "ajv/dist/2020.js";
import { Validator } from "@seriousme/openapi-schema-validator";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const recordsDir = process.argv[2];
const failures = [];
const fail = (msg) => failures.push(msg);

const BASE = "/wp-json/kovra-printen/v1";
// Headers of HTTP itself, and those the document's top describes for every request.
const TRANSPORT_HEADERS = new Set(["host", "accept", "content-type", "content-length", "authorization", "connection"]);
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

const ajv = new Ajv2020({ strict: true, strictRequired: false, allErrors: true });
// Keywords OpenAPI adds to JSON Schema.
ajv.addVocabulary(["example", "discriminator", "xml", "externalDocs"]);
ajv.addFormat("int64", { type: "number", validate: (n) => Number.isInteger(n) });
// An annotation in JSON Schema 2020-12; here it is checked: the text must decode.
ajv.removeKeyword("contentEncoding");
ajv.addKeyword({
  keyword: "contentEncoding",
  type: "string",
  schemaType: "string",
  validate: (encoding, data) => encoding !== "base64" || BASE64.test(data),
});

// A copy with every local $ref replaced by what it points at (the documents
// have no cycles).
function deref(node, doc) {
  if (Array.isArray(node)) return node.map((n) => deref(n, doc));
  if (node === null || typeof node !== "object") return node;
  if (typeof node.$ref === "string" && node.$ref.startsWith("#/")) {
    let target = doc;
    for (const part of node.$ref.slice(2).split("/"))
      target = target?.[part.replace(/~1/g, "/").replace(/~0/g, "~")];
    if (target === undefined) throw new Error(`unresolved ${node.$ref}`);
    return deref(target, doc);
  }
  const out = {};
  for (const [k, v] of Object.entries(node)) out[k] = deref(v, doc);
  return out;
}

const compiled = new Map();
function validator(schema) {
  if (!compiled.has(schema)) compiled.set(schema, ajv.compile(schema));
  return compiled.get(schema);
}
// Why value fails schema, or "" when it is valid.
function problems(schema, value) {
  const v = validator(schema);
  if (v(value)) return "";
  return ajv.errorsText(v.errors, { dataVar: "body" });
}

const docs = {};
for (const name of ["backoffice", "lokaal"]) {
  const file = join(root, "docs/openapi", `${name}.yaml`);
  const raw = YAML.parse(readFileSync(file, "utf8"));
  const res = await new Validator().validate(raw);
  if (!res.valid) fail(`${file}: not a valid OpenAPI 3.1 document: ${JSON.stringify(res.errors, null, 1)}`);
  if (!String(raw.openapi).startsWith("3.1")) fail(`${file}: openapi must be 3.1.x`);
  const doc = deref(raw, raw);
  docs[name] = doc;
  // Every schema compiles strictly; every example fits its schema.
  const walk = (node, where) => {
    if (node === null || typeof node !== "object") return;
    if (node.schema && typeof node.schema === "object") {
      try {
        validator(node.schema);
      } catch (e) {
        fail(`${name} ${where}: schema does not compile: ${e.message}`);
        return;
      }
      const examples = [];
      if ("example" in node) examples.push(["example", node.example]);
      for (const [k, ex] of Object.entries(node.examples ?? {})) examples.push([k, ex.value]);
      for (const [k, ex] of examples) {
        const p = problems(node.schema, ex);
        if (p) fail(`${name} ${where}: ${k} does not fit its schema: ${p}`);
      }
    }
    for (const [k, v] of Object.entries(node)) if (k !== "schema") walk(v, `${where}/${k}`);
  };
  walk(doc.paths, "paths");
}

const lower = (headers) => {
  const m = new Map();
  for (const [k, v] of headers) if (!m.has(k.toLowerCase())) m.set(k.toLowerCase(), v);
  return m;
};
const mediaOf = (contentType) => (contentType ?? "").split(";")[0].trim().toLowerCase();
const short = (s) => (s.length > 300 ? s.slice(0, 300) + "…" : s);
const parseJson = (text) => {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
};

// The documented response for a status: exact, then "4XX", then default.
function responseFor(op, status) {
  const r = op.responses ?? {};
  return r[String(status)] ?? r[`${String(status)[0]}XX`] ?? r.default;
}

// Checks a reply against its documented response; returns problems.
function checkReply(name, op, ex, requestHeaders) {
  const out = [];
  const resp = responseFor(op, ex.status);
  if (!resp) return [`status ${ex.status} is not documented`];
  const headers = lower(ex.replyHeaders);
  for (const [hname, h] of Object.entries(resp.headers ?? {})) {
    const value = headers.get(hname.toLowerCase());
    if (value === undefined) {
      if (h.required) out.push(`reply header ${hname} missing`);
      continue;
    }
    const p = problems(h.schema ?? {}, value);
    if (p) out.push(`reply header ${hname}: ${p}`);
  }
  if (name === "lokaal" && resp.headers?.["Access-Control-Allow-Origin"]) {
    if (headers.get("access-control-allow-origin") !== requestHeaders.get("origin"))
      out.push("Access-Control-Allow-Origin is not the request's Origin");
    const wantsPrivate = (requestHeaders.get("access-control-request-private-network") ?? "") !== "";
    if (wantsPrivate !== headers.has("access-control-allow-private-network"))
      out.push("Access-Control-Allow-Private-Network does not follow the request");
  }
  if (name === "lokaal" && !resp.headers?.["Access-Control-Allow-Origin"] && headers.has("access-control-allow-origin"))
    out.push("CORS headers on a reply documented without them");
  if (!resp.content) {
    if (ex.replyBody !== "") out.push(`a body where none is documented: ${short(ex.replyBody)}`);
    return out;
  }
  const media = mediaOf(headers.get("content-type"));
  const content = resp.content[media] ?? resp.content["*/*"];
  if (!content) return [...out, `content type "${media}" is not documented for ${ex.status}`];
  if (media === "application/json" && content === resp.content[media]) {
    const body = parseJson(ex.replyBody);
    if (!body.ok) return [...out, `reply is not JSON: ${short(ex.replyBody)}`];
    const p = problems(content.schema ?? {}, body.value);
    if (p) out.push(`reply: ${p}`);
  } else if (content.schema && Object.keys(content.schema).length > 0) {
    const p = problems(content.schema, ex.replyBody);
    if (p) out.push(`reply: ${p}`);
  }
  return out;
}

// Header parameters of an operation (and its path item).
function checkParameters(item, op, headers) {
  const out = [];
  for (const p of [...(item.parameters ?? []), ...(op.parameters ?? [])]) {
    if (p.in !== "header") continue;
    const value = headers.get(p.name.toLowerCase());
    if (value === undefined) {
      if (p.required) out.push(`request header ${p.name} missing`);
      continue;
    }
    const problem = problems(p.schema ?? {}, value);
    if (problem) out.push(`request header ${p.name}: ${problem}`);
  }
  return out;
}

// The key of a path item's operation for an HTTP method, or "" (methods are
// compared byte for byte: "get" is no GET).
const OPERATIONS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
const operationKey = (method) =>
  method === method.toUpperCase() && OPERATIONS.includes(method.toLowerCase()) ? method.toLowerCase() : "";

const seen = { backoffice: new Set(), lokaal: new Set() };
const counts = { backoffice: 0, lokaal: 0 };

function checkBackoffice(ex) {
  const doc = docs.backoffice;
  const path = ex.target.split("?")[0];
  // A redirect may lead anywhere; only the site's own endpoints are the contract.
  if (!path.startsWith(BASE + "/")) return [];
  const item = doc.paths[path.slice(BASE.length)];
  if (!item) return [`endpoint ${path} is not documented`];
  const op = item[operationKey(ex.method)];
  if (!op) return [`${ex.method} ${path} is not documented`];
  seen.backoffice.add(`${ex.method} ${path.slice(BASE.length)}`);
  const headers = lower(ex.requestHeaders);
  const out = checkParameters(item, op, headers);
  if (headers.get("accept") !== "application/json") out.push("Accept is not application/json");
  // A header the bridge starts to send is a change of the contract too.
  const documented = new Set([...(item.parameters ?? []), ...(op.parameters ?? [])]
    .filter((p) => p.in === "header").map((p) => p.name.toLowerCase()));
  for (const name of headers.keys())
    if (!documented.has(name) && !TRANSPORT_HEADERS.has(name)) out.push(`undocumented request header ${name}`);
  const security = op.security ?? doc.security ?? [];
  if (security.length === 0) {
    if (headers.has("authorization")) out.push("Authorization sent where the document names no token");
    if (headers.has("x-brug-lan")) out.push("X-Brug-Lan sent without a token");
  } else if (!/^Bearer [!-~]{64}$/.test(headers.get("authorization") ?? "")) {
    out.push(`Authorization is not "Bearer " and a 64-character token`);
  }
  if (op.requestBody) {
    const media = mediaOf(headers.get("content-type"));
    const content = op.requestBody.content?.[media];
    if (!content) {
      out.push(`request content type "${media}" is not documented`);
    } else {
      const body = parseJson(ex.requestBody);
      if (!body.ok) out.push(`request body is not JSON: ${short(ex.requestBody)}`);
      else {
        const p = problems(content.schema ?? {}, body.value);
        if (p) out.push(`request: ${p}`);
        if (ex.requestBody !== JSON.stringify(body.value)) out.push("request body is not compact JSON");
      }
    }
  } else {
    if (ex.requestBody !== "") out.push(`a request body where none is documented: ${short(ex.requestBody)}`);
    if (headers.has("content-type")) out.push("Content-Type without a body");
  }
  if (ex.status !== 0 && !ex.outsideContract) out.push(...checkReply("backoffice", op, ex, headers));
  return out;
}

// A print body as the bridge reads it: member names matched exactly, else
// without regard to case; the later of two wins.
function asTheBridgeReadsIt(value, schema) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return value;
  const names = Object.keys(schema.properties ?? {});
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    const name = names.includes(k) ? k : names.find((n) => n.toLowerCase() === k.toLowerCase());
    if (name) out[name] = v;
  }
  return out;
}

function checkLokaal(ex) {
  const doc = docs.lokaal;
  const path = ex.target.split("?")[0];
  const headers = lower(ex.requestHeaders);
  if (!path.startsWith("/lokaal/")) return ex.status === 403 ? [] : [`status ${ex.status} outside /lokaal/`];
  const item = doc.paths[path] ?? doc.paths["/lokaal/{anders}"];
  // A method the path does not name is answered as an unknown path.
  const method = operationKey(ex.method);
  const op = item[method] ?? doc.paths["/lokaal/{anders}"].get;
  const name = `${method in item ? ex.method : "*"} ${item === doc.paths[path] ? path : "/lokaal/{anders}"}`;
  seen.lokaal.add(`${name} ${ex.status}`);
  const out = checkReply("lokaal", op, ex, headers);
  if (op.requestBody && op.operationId === "print") {
    const schema = op.requestBody.content["application/json"].schema;
    const body = parseJson(ex.requestBody);
    if (body.ok) {
      const read = asTheBridgeReadsIt(body.value, schema);
      const fits =
        problems(schema, read) === "" &&
        Buffer.byteLength(ex.requestBody.trimEnd()) <= 65536 &&
        Buffer.byteLength(read?.text ?? "") <= 32768;
      if (ex.status === 400 && fits) out.push("a body the document allows was refused with 400");
      if ([200, 502].includes(ex.status) && !fits) out.push(`a body the document refuses was printed: ${problems(schema, read)}`);
    }
    // A body JSON.parse refuses may still be read: only its first value counts.
  }
  return out;
}

if (!recordsDir || !existsSync(recordsDir)) {
  fail(`no records in ${recordsDir}: did the end-to-end and local print API tests run with ZENDOOR_CONTRACT_RECORDS?`);
} else {
  for (const file of readdirSync(recordsDir).filter((f) => f.endsWith(".jsonl")).sort()) {
    const lines = readFileSync(join(recordsDir, file), "utf8").split("\n").filter(Boolean);
    for (const [i, line] of lines.entries()) {
      const ex = JSON.parse(line);
      const out = ex.api === "backoffice" ? checkBackoffice(ex) : checkLokaal(ex);
      counts[ex.api]++;
      for (const p of out)
        fail(`${file}:${i + 1} ${ex.note ? `(${ex.note}) ` : ""}${ex.method} ${short(ex.target)} → ${ex.status}: ${p}\n` +
             `    request: ${short(ex.requestBody)}\n    reply: ${short(ex.replyBody)}`);
    }
  }
  // Every operation of the documents was exercised.
  for (const [path, item] of Object.entries(docs.backoffice.paths))
    for (const method of ["get", "post"])
      if (item[method] && !seen.backoffice.has(`${method.toUpperCase()} ${path}`))
        fail(`backoffice: no test made ${method.toUpperCase()} ${path}`);
  for (const want of ["GET /lokaal/status 200", "POST /lokaal/print 200", "POST /lokaal/print 400",
                      "POST /lokaal/print 404", "POST /lokaal/print 502", "OPTIONS /lokaal/print 204"])
    if (!seen.lokaal.has(want)) fail(`lokaal: no test saw ${want}`);
}

for (const f of failures) console.error(`FAIL ${f}`);
console.log(`contract: ${counts.backoffice} backoffice and ${counts.lokaal} local print API exchanges checked against docs/openapi`);
process.exit(failures.length === 0 ? 0 : 1);
