// Reads a ZIP archive with two readers from the npm registry, jszip and
// node-stream-zip, and prints on one line, as JSON, what each
// found: {"reader": [[name, size, sha256 of the data], ...]} in the order
// the reader lists the entries, or {"reader": {"error": "..."}} when it
// rejects the archive. With a STEP of 1 jszip checks every CRC as it
// loads; with more only every STEP-th entry and the last three are read
// (the others give size and sha256 null) and jszip checks no CRC: reading
// tens of thousands of entries takes these readers many seconds. READERs
// name the readers to ask (default both): jszip holds the whole archive
// in memory, so it cannot read one of 4 GiB. node-stream-zip reads each
// entry as a stream and checks its CRC and size at its end.
// scripts/install-test-deps.sh installs both readers globally; run with
// NODE_PATH set to `npm root -g`.
//
//   node js_readers.js ARCHIVE [STEP [READER...]]
"use strict";
const crypto = require("crypto");
const fs = require("fs");

const JSZip = require("jszip");
const StreamZip = require("node-stream-zip");

const sha256 = (data) => crypto.createHash("sha256").update(data).digest("hex");
const step = Number(process.argv[3] || 1);
const wanted = (i, n) => i % step === 0 || i >= n - 3;

async function with_jszip(path) {
    const zip = await JSZip.loadAsync(fs.readFileSync(path), { checkCRC32: step === 1 });
    const files = [];
    zip.forEach((_, file) => files.push(file));
    const out = [];
    for (const [i, file] of files.entries()) {
        if (!wanted(i, files.length)) {
            out.push([file.name, null, null]);
            continue;
        }
        const data = await file.async("nodebuffer");
        out.push([file.name, data.length, sha256(data)]);
    }
    return out;
}

async function with_stream_zip(path) {
    const zip = new StreamZip.async({ file: path });
    try {
        const out = [];
        const entries = Object.values(await zip.entries());
        for (const [i, entry] of entries.entries()) {
            if (!wanted(i, entries.length)) {
                out.push([entry.name, null, null]);
                continue;
            }
            const hash = crypto.createHash("sha256");
            let size = 0;
            for await (const chunk of await zip.stream(entry)) {
                hash.update(chunk);
                size += chunk.length;
            }
            out.push([entry.name, size, hash.digest("hex")]);
        }
        return out;
    } finally {
        await zip.close();
    }
}

async function main() {
    const path = process.argv[2];
    const asked = process.argv.slice(4);
    const result = {};
    for (const [name, read] of [["jszip", with_jszip], ["node-stream-zip", with_stream_zip]]) {
        if (asked.length > 0 && !asked.includes(name)) continue;
        try {
            result[name] = await read(path);
        } catch (e) {
            result[name] = { error: String(e && e.message ? e.message : e) };
        }
    }
    process.stdout.write(JSON.stringify(result) + "\n");
}

main();
