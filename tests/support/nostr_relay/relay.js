// A NIP-01 relay for the Nostr relay suite: the relay core checks every
// event's id, signature and shape and keeps the subscriptions; the events
// live in memory. Listens on 127.0.0.1 at a free port and prints
// "listening PORT" once it accepts connections. Stop it with SIGTERM; it
// also ends when its standard input closes, so it never outlives the test.
'use strict';

const { WebSocketServer } = require('ws');
const { NostrRelay } = require('@nostr-relay/core');
const { EventRepository, EventType, EventUtils } = require('@nostr-relay/common');
const { Validator } = require('@nostr-relay/validator');

// Replaceable kinds keep the newest per author and kind, parameterised
// replaceable ones per author, kind and "d"; a deletion's "a" tags withdraw
// the author's own addressable events up to its time.
class MemoryEventRepository extends EventRepository {
  constructor() {
    super();
    this.events = [];
  }

  isSearchSupported() {
    return false;
  }

  static slot(event) {
    const type = EventUtils.getType(event.kind);
    if (type === EventType.REPLACEABLE) return `${event.kind}:${event.pubkey}`;
    if (type === EventType.PARAMETERIZED_REPLACEABLE) {
      return `${event.kind}:${event.pubkey}:${EventUtils.extractDTagValue(event) ?? ''}`;
    }
    return null;
  }

  upsert(event) {
    if (this.events.some(kept => kept.id === event.id)) return { isDuplicate: true };
    const slot = MemoryEventRepository.slot(event);
    if (slot !== null) {
      const kept = this.events.find(other => MemoryEventRepository.slot(other) === slot);
      if (kept && kept.created_at > event.created_at) return { isDuplicate: true };
      this.events = this.events.filter(other => MemoryEventRepository.slot(other) !== slot);
    }
    this.events.push(event);
    return { isDuplicate: false };
  }

  // Newest first, as many as "limit" asks.
  find(filter) {
    const tagged = Object.entries(filter)
      .filter(([name]) => name.startsWith('#'))
      .map(([name, values]) => [name.slice(1), values]);
    const found = this.events
      .filter(event => EventUtils.isMatchingFilter(event, filter))
      .filter(event =>
        tagged.every(([name, values]) => event.tags.some(tag => tag[0] === name && values.includes(tag[1]))),
      )
      .sort((a, b) => b.created_at - a.created_at);
    return filter.limit === undefined ? found : found.slice(0, filter.limit);
  }

  deleteByDeletionRequest(deletion) {
    for (const tag of deletion.tags) {
      if (tag[0] !== 'a' || typeof tag[1] !== 'string') continue;
      if (tag[1].split(':')[1] !== deletion.pubkey) continue;
      this.events = this.events.filter(
        event => MemoryEventRepository.slot(event) !== tag[1] || event.created_at > deletion.created_at,
      );
    }
  }

  async destroy() {}
}

const relay = new NostrRelay(new MemoryEventRepository(), { filterResultCacheTtl: 0, logLevel: 3 });
const validator = new Validator();
const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });

server.on('connection', (socket, request) => {
  relay.handleConnection(socket, request.socket.remoteAddress);
  socket.on('message', async data => {
    try {
      const message = await validator.validateIncomingMessage(data);
      await relay.handleMessage(socket, message);
    } catch (error) {
      socket.send(JSON.stringify(['NOTICE', `invalid: ${error.message}`]));
    }
  });
  socket.on('close', () => relay.handleDisconnect(socket));
});

server.on('listening', () => process.stdout.write(`listening ${server.address().port}\n`));

function stop() {
  server.close();
  relay.destroy().finally(() => process.exit(0));
}

process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();
