// Preloaded (node --import) before a server's own launcher: every server it starts listens on
// 127.0.0.1 only, on a port the system picks whatever port the launcher asked for, and prints
// "PORT <n>" on standard output once it accepts connections. The launcher runs otherwise as
// it stands.
import net from "node:net";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const callback = typeof args[args.length - 1] === "function" ? args.pop() : undefined;
  this.once("listening", () => process.stdout.write(`PORT ${this.address().port}\n`));
  return listen.call(this, 0, "127.0.0.1", callback);
};
